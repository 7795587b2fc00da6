// The plain-text extractor: line-aligned chunks, handler stop, opening failures, forwarding.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::docextractor {
namespace {

namespace fs = std::filesystem;
using extract_test::LogCapture;
using extract_test::Recorder;

// One MiB is the block size the chunking tests measure against; the cases below expect chunks of
// about this size, extended to the next line end.
constexpr size_t kMiB = 1024 * 1024;
// Passed unchanged through every extractor call; `ChunksOf` checks that each delivery carries it
// back.
const std::string kType = "text/plain; charset=utf-8";

// Each test writes its files with `Write` into the fixture's directory `dir_`, which `FilesTest`
// creates under the given prefix.
class DocTextTest : public extract_test::FilesTest {
 protected:
  DocTextTest() : FilesTest("sarvo-doctext-") {}
};

// `n` bytes of lines of `line_len` bytes each (the last byte of each line an LF).
std::string Lines(size_t n, size_t line_len, char fill = 'a') {
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    // The last line is shortened so the total is exactly `n`: Lines(10, 4) gives "aaa\n", "aaa\n",
    // then "a\n", ten bytes in all.
    const size_t len = std::min(line_len, n - s.size());
    s.append(len - 1, fill);
    s += '\n';
  }
  return s;
}

// Runs the four callback roads (file and buffer, bytes and strings) over `content` and checks
// that they deliver the same chunks.
std::vector<std::string> ChunksOf(const std::string& path, const std::string& content) {
  const DocText x;
  // The handler must get back the same context pointer, so a local's address serves as a marker
  // the deliveries can be compared against.
  const int marker = 7;
  const Context ctx = &marker;
  Recorder file_rec, buf_rec, sfile_rec, sbuf_rec;
  LogCapture logs;
  // The file size 123 need not match the content; the extractor only forwards it, and each
  // delivery is checked for it below.
  const auto r1 = x.GetTextFromFileWithCallback(path, 123, kType, 1, file_rec.Bytes(), ctx);
  const auto r2 =
      x.GetTextFromBufferWithCallback(path, content, 123, kType, 1, buf_rec.Bytes(), ctx);
  const auto r3 =
      x.GetStringTextFromFileWithCallback(path, 123, kType, 1, sfile_rec.Strings(), ctx);
  const auto r4 =
      x.GetStringTextFromBufferWithCallback(path, content, 123, kType, 1, sbuf_rec.Strings(), ctx);
  // With a handler, the text goes to the callback, so each road returns result 0 and empty text
  // but still reports an elapsed time.
  for (const auto* r : {&r1, &r2, &r3, &r4}) {
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(r->text, "");
    EXPECT_FALSE(r->elapsed.empty());
  }
  std::vector<std::string> chunks;
  // Path, size, type, length and context are checked on the file-and-bytes road only; the other
  // three roads are compared with it by text alone.
  for (const auto& d : file_rec.deliveries) {
    EXPECT_EQ(d.path, path);
    EXPECT_EQ(d.file_size, 123);
    EXPECT_EQ(d.content_type, kType);
    EXPECT_EQ(d.text_length, static_cast<int64_t>(d.text.size()));
    EXPECT_EQ(d.context_marker, &marker);
    chunks.push_back(d.text);
  }
  auto texts = [](const Recorder& r) {
    std::vector<std::string> v;
    for (const auto& d : r.deliveries) v.push_back(d.text);
    return v;
  };
  EXPECT_EQ(texts(buf_rec), chunks);
  EXPECT_EQ(texts(sfile_rec), chunks);
  EXPECT_EQ(texts(sbuf_rec), chunks);
  return chunks;
}

TEST_F(DocTextTest, ChunksEndAtLineEnds) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<size_t> sizes;  // expected chunk sizes
  };
  // The CR is the last byte of the first MiB, so the first read ends between CR and LF; the second
  // chunk is "\ntail\n", 6 bytes.
  const std::string crlf_split = std::string(kMiB - 1, 'x') + "\r\n" + "tail\n";
  // Exactly one MiB ending in LF, so one whole chunk is expected with nothing left over.
  std::string exact = Lines(kMiB, 64);
  const Case cases[] = {
      {"empty", "", {}},
      {"small without final line end", "abc\ndef", {7}},
      {"small with final line end", "abc\n", {4}},
      {"exactly one MiB of lines", exact, {kMiB}},
      {"single 5 MiB line", std::string(5 * kMiB, 'z'), {5 * kMiB}},
      // The read ends right after the CR: that chunk ends with CR, the next starts with LF.
      {"CR LF split", crlf_split, {kMiB, 6}},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same file name, so each run reads only that case's content.
    const std::string path = Write("t.txt", c.content);
    const auto chunks = ChunksOf(path, c.content);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& ch : chunks) {
      sizes.push_back(ch.size());
      joined += ch;
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
    // Joining the chunks back must give the content exactly: no byte is dropped or repeated at a
    // boundary.
    EXPECT_EQ(joined, c.content) << c.name;
  }
  {
    const std::string path = Write("t.txt", crlf_split);
    const auto chunks = ChunksOf(path, crlf_split);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].back(), '\r');
    EXPECT_EQ(chunks[1].front(), '\n');
  }
}

TEST_F(DocTextTest, FewMiBOfShortLinesArriveInAboutMiBChunks) {
  // 3 MiB + 777 bytes of 100-byte lines, followed by an unterminated tail, so the last chunk has
  // no line end.
  std::string content = Lines(3 * kMiB + 777, 100);
  content += "no line end at the very end";
  const std::string path = Write("t.txt", content);
  const auto chunks = ChunksOf(path, content);
  // About 3 MiB should give three or four chunks, with room for one more when the reads fall
  // unevenly.
  ASSERT_GE(chunks.size(), 3u);
  ASSERT_LE(chunks.size(), 5u);
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    joined += chunks[i];
    if (i + 1 < chunks.size()) {
      EXPECT_TRUE(chunks[i].back() == '\n' || chunks[i].back() == '\r') << i;
      // A chunk may end before a full MiB (but not below half), and may run at most one 100-byte
      // line past it.
      EXPECT_GE(chunks[i].size(), kMiB / 2) << i;
      EXPECT_LE(chunks[i].size(), kMiB + 100) << i;
    }
  }
  EXPECT_EQ(joined, content);
}

// Many megabytes of lines of mixed lengths: every chunk but the last is a full block plus the
// rest of the line it ends in, however the reads fall, so a large file costs the detectors
// about one call per MiB.
TEST_F(DocTextTest, ManyMiBArriveInFullBlocks) {
  std::string content;
  // The longest line, 8191 bytes, sets the bound of kMiB + 8191 below: a chunk can grow past a
  // full block by at most the rest of one line.
  const size_t line_lens[] = {37, 1000, 8191, 5, 300};
  // The loop stops at the first line that reaches 24 MiB, and the fill letter changes from line to
  // line so a misplaced piece would change the joined text.
  for (size_t i = 0; content.size() < 24 * kMiB; ++i) {
    content.append(line_lens[i % std::size(line_lens)] - 1, static_cast<char>('a' + i % 26));
    content += '\n';
  }
  const std::string path = Write("big.txt", content);
  const auto chunks = ChunksOf(path, content);
  // Just over 24 MiB in blocks of at least one MiB gives 24 chunks, or 25 when a tail is left.
  ASSERT_GE(chunks.size(), 24u);
  ASSERT_LE(chunks.size(), 25u);
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    joined += chunks[i];
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].size(), kMiB) << i;
      EXPECT_LE(chunks[i].size(), kMiB + 8191) << i;
      EXPECT_EQ(chunks[i].back(), '\n') << i;
    }
  }
  EXPECT_EQ(joined, content);
}

// A line longer than the chunk limit is delivered in pieces of the limit, never whole, so one
// hostile line cannot make the reader hold the file; no byte is lost.
TEST_F(DocTextTest, OverlongLineIsCutAtTheChunkLimit) {
  // A single line of limit + 100 bytes, then a short unterminated line, so the cut must fall
  // inside a line.
  std::string content(limits::kTextChunkLimit + 100, 'x');
  content += "\nabc";
  const DocText x;
  std::vector<size_t> sizes;
  size_t at = 0;
  bool same = true;
  auto handler = [&](const std::string&, int64_t, const std::string&, std::string_view text,
                     int64_t, const Context&) {
    sizes.push_back(text.size());
    // Each piece is compared with the content at the running offset, so pieces out of order or
    // changed make `same` false.
    same = same && content.compare(at, text.size(), text) == 0;
    at += text.size();
    return extractor_interface::HandlerResult{};
  };
  LogCapture logs;
  // The buffer road needs no file, so the path "/big" only labels the deliveries; the context is
  // left empty.
  x.GetTextFromBufferWithCallback("/big", content, 1, kType, 1, handler, {});
  EXPECT_TRUE(same);
  EXPECT_EQ(at, content.size());
  ASSERT_GE(sizes.size(), 2u);
  // The first piece is cut at exactly the limit, since no line end falls before it.
  EXPECT_EQ(sizes[0], limits::kTextChunkLimit);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), limits::kTextChunkLimit);
}

TEST_F(DocTextTest, HandlerStopEndsDelivery) {
  // Four MiB gives several chunks, so stopping after the first one is visible in the delivery
  // count.
  const std::string content = Lines(4 * kMiB, 80);
  const std::string path = Write("t.txt", content);
  const DocText x;
  for (bool file : {true, false}) {
    Recorder rec;
    // The recorder asks to stop at its first delivery with code 42; the extractor must return that
    // code and deliver nothing more.
    rec.stop_at = 1;
    rec.code = 42;
    LogCapture logs;
    const auto r =
        file ? x.GetTextFromFileWithCallback(path, 1, kType, 1, rec.Bytes(), {})
             : x.GetTextFromBufferWithCallback(path, content, 1, kType, 1, rec.Bytes(), {});
    EXPECT_EQ(r.result, 42);
    EXPECT_EQ(rec.deliveries.size(), 1u);
    EXPECT_FALSE(r.elapsed.empty());
  }
}

TEST_F(DocTextTest, AbsentHandlerDeliversNothing) {
  const std::string path = Write("t.txt", "abc\n");
  const DocText x;
  LogCapture logs;
  // A null handler is accepted: nothing is delivered, the result is 0 and the elapsed time is
  // still set.
  const auto r = x.GetTextFromFileWithCallback(path, 4, kType, 1, nullptr, {});
  EXPECT_EQ(r.result, 0);
  EXPECT_FALSE(r.elapsed.empty());
}

// A missing file, a symlink to a readable file, a FIFO and a directory are each refused at
// opening: result 0, no elapsed time, no deliveries, and one logged error naming the path.
TEST_F(DocTextTest, FilesThatCannotBeOpened) {
  const std::string target = Write("target.txt", "secret\n");
  const std::string link = (dir_ / "link.txt").string();
  fs::create_symlink(target, link);
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir_ / "missing.txt").string();
  const DocText x;
  for (const std::string& path : {missing, link, fifo, dir_.string()}) {
    Recorder rec;
    LogCapture logs;
    const auto r = x.GetTextFromFileWithCallback(path, 1, kType, 1, rec.Bytes(), {});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.elapsed, "");
    EXPECT_TRUE(rec.deliveries.empty()) << path;
    EXPECT_EQ(logs.Count("Error opening text file: "), 1) << logs.Text();
    // The path appears quoted and followed by the func field, once per failure.
    EXPECT_EQ(logs.Count(" " + path + "\" func="), 1) << logs.Text();
    // The plain operation reports its own message.
    LogCapture plain_logs;
    // The plain operation fails the same way but logs a reading error of its own instead of the
    // opening error.
    const auto p = x.GetTextFromFile(path, 1, kType, 1);
    EXPECT_EQ(p.text, "");
    EXPECT_EQ(p.elapsed, "");
    EXPECT_EQ(plain_logs.Count("Error reading text file: "), 1) << plain_logs.Text();
    EXPECT_EQ(plain_logs.Count(" " + path + "\" func="), 1) << plain_logs.Text();
  }
}

TEST_F(DocTextTest, MarkupKindsForwardBytesAsStored) {
  // Markup, an entity, an escape, JSON and a CRLF: if any of these were decoded or normalised, the
  // text would differ from the stored bytes.
  const std::string content = "<p a=\"1\">&amp; \\u00e9 {\"k\": \"v\"}</p>\r\n";
  const std::string path = Write("m.html", content);
  const DocHtml html;
  const DocJson json;
  const DocXml xml;
  struct Case {
    const TextExtractor* x;
    const char* word;
  } cases[] = {{&html, "html"}, {&json, "json"}, {&xml, "xml"}};
  for (const auto& c : cases) {
    {
      LogCapture logs;
      const auto r = c.x->GetTextFromFile(path, 1, kType, 1);
      EXPECT_EQ(r.text, content);
      const std::string& t = logs.Text();
      const size_t own = t.find(std::string("提取文本: 正在解析") + c.word + "(file)文档...");
      const size_t text = t.find("提取文本: 正在解析text(file)文档...");
      ASSERT_NE(own, std::string::npos) << t;
      ASSERT_NE(text, std::string::npos) << t;
      // The kind's own parse message comes before the text message, so the markup kinds hand the
      // work to the text extractor.
      EXPECT_LT(own, text);
    }
    {
      LogCapture logs;
      const auto r = c.x->GetStringTextFromBuffer(path, content, 1, kType, 1);
      EXPECT_EQ(r.text, content);
      EXPECT_EQ(logs.Count(std::string("正在解析") + c.word + "(buffer)"), 1);
    }
    {
      Recorder rec;
      LogCapture logs;
      c.x->GetTextFromFileWithCallback(path, 1, kType, 1, rec.Bytes(), {});
      EXPECT_EQ(rec.Joined(), content);
      // On the callback road only the text extractor's message is logged, never the kind's own.
      EXPECT_EQ(logs.Count(std::string("正在解析") + c.word), 0) << logs.Text();
      EXPECT_EQ(logs.Count("正在解析text(file)"), 1);
    }
  }
}

}  // namespace
}  // namespace sarvo::docextractor
