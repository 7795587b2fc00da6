// Routes a compound file of no identified kind to the office reader of its document stream.
#include "office-parse/doc-parse/olestorage.h"

#include <memory>

#include "office-parse/doc-parse/docparse.h"
#include "office-parse/ole2/ole2.h"
#include "office-parse/ppt-parse/pptparse.h"
#include "office-parse/xls-parse/xlsparse.h"
#include "utils/utilfunc/diagnostics.h"

namespace sarvo::olestorage {
namespace {

// Each early exit (no source, not a compound file, no root entry) yields kWord, so the Word reader
// runs and reports its own error.
Kind KindOf(Result<std::shared_ptr<const ole2::Source>> source) {
  if (!source) return Kind::kWord;
  auto ole = ole2::Ole::Open(std::move(*source));
  if (!ole) return Kind::kWord;
  const ole2::Lookup root = ole->Root();
  if (!root.entry) return Kind::kWord;
  // Looks only at stream entries directly under the root; storages and deeper streams never count.
  auto has = [&](std::string_view name) {
    return ole->FindChild(*root.entry, name, ole2::kTypeStream).entry.has_value();
  };
  // A Word document first: every file that the Word reader reads stays its.
  if (has("WordDocument")) return Kind::kWord;
  // Checked before the presentation stream, so a root holding both a workbook and a presentation
  // stream goes to the workbook reader.
  if (has("Workbook") || has("Book")) return Kind::kWorkbook;
  if (has("PowerPoint Document")) return Kind::kPresentation;
  // Both streams are required; a root with only "EncryptedPackage" falls through to kWord.
  if (has("EncryptionInfo") && has("EncryptedPackage")) return Kind::kEncryptedPackage;
  return Kind::kWord;
}

constexpr char kEncrypted[] = "加密文档";

// Each call emits one diagnostic line and returns an error with the same text.
Result<std::string> Encrypted() {
  utilfunc::ReportDiagnostic(kEncrypted);
  return Fail(kEncrypted);
}

}  // namespace

Kind KindOfBuffer(std::string_view data) { return KindOf(ole2::MemorySource(data)); }

Kind KindOfFile(const std::string& path) { return KindOf(ole2::OpenFileSource(path)); }

Result<std::string> ProcessFile(const std::string& path) {
  // kWord only leaves the switch, so the Word reader after it also takes every unreadable file.
  switch (KindOfFile(path)) {
    case Kind::kWorkbook:
      return xlsparse::ProcessFile(path);
    case Kind::kPresentation:
      return pptparse::ProcessFile(path);
    case Kind::kEncryptedPackage:
      return Encrypted();
    case Kind::kWord:
      break;
  }
  return docparse::ProcessFile(path);
}

Result<std::string> ProcessBuffer(std::string_view data) {
  switch (KindOfBuffer(data)) {
    case Kind::kWorkbook:
      return xlsparse::ProcessBuffer(data);
    case Kind::kPresentation:
      return pptparse::ProcessBuffer(data);
    case Kind::kEncryptedPackage:
      return Encrypted();
    case Kind::kWord:
      break;
  }
  return docparse::ProcessBuffer(data);
}

}  // namespace sarvo::olestorage
