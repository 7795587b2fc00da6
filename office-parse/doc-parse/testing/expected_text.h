// Test support: real documents compared with an expected text made by another tool. Each
// row of a tab-separated table names a document, its expected text (or its expected error),
// the diagnostic lines that it reports (on standard error), and the parts of the expected text
// that the reader leaves out on purpose.
#ifndef SARVO_OFFICE_PARSE_DOC_PARSE_TESTING_EXPECTED_TEXT_H_
#define SARVO_OFFICE_PARSE_DOC_PARSE_TESTING_EXPECTED_TEXT_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "utils/utilfunc/strings.h"

namespace sarvo::expected_text {

namespace fs = std::filesystem;

struct Case {
  fs::path table_dir;
  std::string document;  // "corpus/..." under the shared directory, else beside the table
  std::string expected;  // the expected text's file, or "-" when the outcome is an error
  std::string error;     // the exact error, or "-"
  std::string out;       // the diagnostic lines with "\n" written as \n, or "-" for nothing
  std::vector<std::string> left_out;  // pieces of the expected text not looked for
};

inline std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Rows of the table; lines starting with "#" and empty lines are comments.
inline std::vector<Case> Load(const fs::path& table) {
  std::vector<Case> cases;
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = utilfunc::Split(line, "\t");
    EXPECT_EQ(f.size(), 5u) << line;
    if (f.size() != 5) continue;
    Case c{table.parent_path(), f[0], f[1], f[2], f[3], {}};
    if (f[4] != "-") c.left_out = utilfunc::Split(f[4], "|");
    cases.push_back(c);
  }
  return cases;
}

inline fs::path Place(const Case& c, const std::string& name) {
  if (name.rfind("corpus/", 0) == 0) return fs::path(SARVO_SHARED_DIR) / name;
  return c.table_dir / name;
}

// The document's path, or empty when it is in the shared corpus and that is not here.
inline fs::path Resolve(const Case& c) {
  const fs::path p = Place(c, c.document);
  if (c.document.rfind("corpus/", 0) == 0 && !fs::exists(p)) return {};
  return p;
}

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v';
}

inline std::string NoSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!IsSpace(c)) out += c;
  }
  return out;
}

// Checks one document's outcome: the error and output exactly, and that every non-blank
// character of the expected text is found: each of its lines (blanks removed) appears in the
// text (blanks removed), or else each of the line's words does, whatever their order.
inline void Check(const Case& c, const std::string& text, const std::string& error,
                  const std::string& out) {
  SCOPED_TRACE(c.document);
  EXPECT_EQ(out, c.out == "-" ? std::string() : Unescape(c.out));
  if (c.error != "-") {
    EXPECT_EQ(error, c.error);
    return;
  }
  ASSERT_EQ(error, "");
  std::string expected = ReadAll(Place(c, c.expected));
  if (expected.rfind("\xEF\xBB\xBF", 0) == 0) expected.erase(0, 3);
  for (const auto& piece : c.left_out) {
    for (size_t at; !piece.empty() && (at = expected.find(piece)) != std::string::npos;) {
      expected.erase(at, piece.size());
    }
  }
  const std::string got = NoSpace(text);
  std::istringstream lines(expected);
  std::string line;
  int found = 0;
  while (std::getline(lines, line)) {
    const std::string want = NoSpace(line);
    if (want.empty()) continue;
    ++found;
    if (got.find(want) != std::string::npos) continue;
    // A line that the reader splits (a field's instruction put before its result, say) is
    // still found when each of its words is.
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      EXPECT_NE(got.find(word), std::string::npos) << "missing: " << word << " of: " << line;
    }
  }
  EXPECT_GT(found, 0) << "the expected text is empty";
}

}  // namespace sarvo::expected_text

#endif  // SARVO_OFFICE_PARSE_DOC_PARSE_TESTING_EXPECTED_TEXT_H_
