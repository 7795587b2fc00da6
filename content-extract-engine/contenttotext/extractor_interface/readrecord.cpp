// The thread's open read record.
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"

#include <new>

namespace sarvo::extractor_interface {
namespace {

thread_local ScopedReadRecord* open_record = nullptr;

}  // namespace

ScopedReadRecord::ScopedReadRecord() : outer_(open_record) { open_record = this; }

ScopedReadRecord::~ScopedReadRecord() {
  open_record = outer_;
  if (outer_ != nullptr && unread_ > 0) outer_->Take(outcome_, reason_, unread_);
}

void ScopedReadRecord::Take(ReadOutcome outcome, std::string_view reason, int64_t count) noexcept {
  unread_ += count;
  if (outcome <= outcome_) return;
  outcome_ = outcome;
  try {
    reason_.assign(reason);
  } catch (const std::bad_alloc&) {
    // Memory ran out while the read was told: what was read no longer stands for the file.
    outcome_ = ReadOutcome::kOutOfMemory;
    reason_.clear();
  } catch (...) {
    reason_.clear();  // the outcome counts without its reason
  }
}

void Note(ReadOutcome outcome, std::string_view reason) noexcept {
  if (open_record == nullptr || outcome == ReadOutcome::kWhole) return;
  open_record->Take(outcome, reason, 1);
}

}  // namespace sarvo::extractor_interface
