// Whether one file's extraction read all of it. The pipeline opens a record around the
// extraction of a file; every extractor that leaves part of the content unread (a member or
// block that cannot be read, a reader or worker that fails, a limit that cuts the text or
// skips a member) notes it. The record belongs to the thread that extracts the file: every
// extractor of a file runs inside the pipeline's call, on its thread.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_READRECORD_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_READRECORD_H_

#include <cstdint>

namespace sarvo::extractor_interface {

// Opens a record on this thread for as long as it lives. A record opened inside another one
// passes what it noted on to the outer one when it closes.
class ScopedReadRecord {
 public:
  ScopedReadRecord();
  ~ScopedReadRecord();
  ScopedReadRecord(const ScopedReadRecord&) = delete;
  ScopedReadRecord& operator=(const ScopedReadRecord&) = delete;

  // True while nothing of the file was left unread.
  bool whole() const { return unread_ == 0; }
  // How many times something was noted as left unread.
  int64_t unread() const { return unread_; }

 private:
  friend void NoteUnreadPart();
  ScopedReadRecord* outer_;
  int64_t unread_ = 0;
};

// Notes on this thread's open record that part of the file being extracted was not read.
// Nothing happens when no record is open.
void NoteUnreadPart();

}  // namespace sarvo::extractor_interface

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_READRECORD_H_
