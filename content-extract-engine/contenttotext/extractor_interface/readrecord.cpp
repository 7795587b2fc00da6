// The thread's open read record.
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"

namespace sarvo::extractor_interface {
namespace {

thread_local ScopedReadRecord* open_record = nullptr;

}  // namespace

ScopedReadRecord::ScopedReadRecord() : outer_(open_record) { open_record = this; }

ScopedReadRecord::~ScopedReadRecord() {
  open_record = outer_;
  if (outer_ != nullptr) outer_->unread_ += unread_;
}

void NoteUnreadPart() {
  if (open_record != nullptr) ++open_record->unread_;
}

}  // namespace sarvo::extractor_interface
