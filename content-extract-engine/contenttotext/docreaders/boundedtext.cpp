// The document text limit and the text that stops at it. Apart from the package readers, so
// that a reader that builds its text so (the worker's PDF task) links no zip or XML library.
#include <atomic>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::docreaders {
namespace {

std::atomic<size_t> g_text_limit{limits::kDocumentTextLimit};

}  // namespace

size_t DocumentTextLimit() { return g_text_limit.load(std::memory_order_relaxed); }

void SetDocumentTextLimitForTesting(size_t limit) { g_text_limit = limit; }

bool BoundedText::Append(std::string_view piece) {
  if (cut_) return piece.empty();
  const size_t room = limit_ > text_.size() ? limit_ - text_.size() : 0;
  if (piece.size() <= room) {
    text_.Append(piece);
    return true;
  }
  // The cut falls before a character, never inside one.
  size_t keep = room;
  while (keep > 0 && (static_cast<unsigned char>(piece[keep]) & 0xC0) == 0x80) --keep;
  text_.Append(piece.substr(0, keep));
  cut_ = true;
  extractor_interface::NoteUnreadPart();
  ctrlledprint::EchoWarning(ctrlledprint::Join("文档文本超过上限，其后的内容已截断:", limit_));
  return false;
}

}  // namespace sarvo::docreaders
