// How one file's read went: whole, partial (with its reason), failed, or out of memory. The
// pipeline opens a record around the extraction of a file; every extractor that leaves part of
// the content unread (a member or block that cannot be read, a limit that cuts the text or
// skips a member) notes it as partial, a reader or worker that fails notes a failed read, and
// a road that lost the file's content for lack of memory (a worker killed by the system or out
// of memory itself, a worker that cannot be started, a document that could not be served to
// its worker) notes that memory ran out. The file task alone turns the outcome into the
// file's record. The record belongs to the thread that extracts the file: every extractor of a
// file runs inside the pipeline's call, on its thread.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_READRECORD_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_READRECORD_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace sarvo::extractor_interface {

// The outcome of a read, from the best to the worst; a worse one noted replaces a better one.
enum class ReadOutcome {
  kWhole,        // every block, member and document was read
  kPartial,      // some part was left unread (a damaged member, a limit)
  kFailed,       // a reader or worker failed on some part
  kOutOfMemory,  // memory ran out: what was read does not stand for the file
};

// Opens a record on this thread for as long as it lives. A record opened inside another one
// passes what it noted on to the outer one when it closes (the worse outcome wins).
class ScopedReadRecord {
 public:
  ScopedReadRecord();
  ~ScopedReadRecord();
  ScopedReadRecord(const ScopedReadRecord&) = delete;
  ScopedReadRecord& operator=(const ScopedReadRecord&) = delete;

  // True while nothing of the file was left unread.
  bool whole() const { return outcome_ == ReadOutcome::kWhole; }
  // True once memory ran out somewhere in the read.
  bool out_of_memory() const { return outcome_ == ReadOutcome::kOutOfMemory; }
  ReadOutcome outcome() const { return outcome_; }
  // The reason given with the worst outcome noted (empty when none was given, or when memory
  // did not suffice to keep it).
  const std::string& reason() const { return reason_; }
  // How many times something was noted as not read.
  int64_t unread() const { return unread_; }

 private:
  friend void Note(ReadOutcome outcome, std::string_view reason) noexcept;
  void Take(ReadOutcome outcome, std::string_view reason, int64_t count) noexcept;

  ScopedReadRecord* outer_;
  ReadOutcome outcome_ = ReadOutcome::kWhole;
  std::string reason_;
  int64_t unread_ = 0;
};

// Notes `outcome` with its reason on this thread's open record. Nothing happens when no record
// is open or the outcome is kWhole. Never throws: without memory for the reason, the outcome
// is noted without it.
void Note(ReadOutcome outcome, std::string_view reason) noexcept;

// Notes that part of the file being extracted was not read, with no reason given.
inline void NoteUnreadPart() noexcept { Note(ReadOutcome::kPartial, {}); }
// Notes that a part of the file could not be read because its reader or worker failed.
inline void NoteReadFailed(std::string_view reason) noexcept { Note(ReadOutcome::kFailed, reason); }
// Notes that memory ran out in the read, with what ran out of it.
inline void NoteOutOfMemory(std::string_view reason) noexcept {
  Note(ReadOutcome::kOutOfMemory, reason);
}

}  // namespace sarvo::extractor_interface

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_READRECORD_H_
