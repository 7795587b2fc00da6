// Every size, depth and time limit of the engine, in one place.
#ifndef SARVO_UTILS_UTILFUNC_LIMITS_H_
#define SARVO_UTILS_UTILFUNC_LIMITS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sarvo::limits {

using namespace std::chrono_literals;

// ---- Resource throttle ----
// Memory and processor use above this share of 1 hold a file task.
inline constexpr double kResourceUsageThreshold = 0.75;
// One pause of the throttle.
inline constexpr auto kThrottlePause = 1s;

// ---- Progress display ----
// The step period of StepRemainingDone.
inline constexpr auto kProgressRefresh = 10ms;
// The redraw period of the progress display.
inline constexpr auto kProgressRedraw = 10ms;
// Drawing width when the terminal size cannot be read.
inline constexpr int kProgressDefaultWidth = 80;
// Columns reserved for the texts around the drawing on a wide terminal.
inline constexpr int kProgressReservedColumns = 42;
// The longest unfinished console line that is written again above the display's lines; a
// longer one stays where it is and the display starts on the line below it.
inline constexpr size_t kConsolePartialLineLimit = 64 * 1024;

// ---- File identification ----
// Identification reads at most this many leading bytes of a file.
inline constexpr size_t kIdentifyWindow = 3072;
// A compound (OLE2) file's directory may be read this many bytes past the window, to tell a
// workbook, a presentation or an installer from a Word document.
inline constexpr size_t kOleDirectoryReadLimit = 64 * 1024;
// A zip whose window ends inside a member has its central directory read, at most this many
// bytes of it (after its end record, which lies in the last 64 KiB), for its entry names.
inline constexpr size_t kZipDirectoryReadLimit = 64 * 1024;
// The most bytes that a package's [Content_Types].xml inflates to while it is identified.
inline constexpr size_t kPackageManifestLimit = 64 * 1024;

// ---- Extraction ----
// Plain text is delivered in blocks of about this size, cut after a line end.
inline constexpr size_t kTextBlockSize = 1024 * 1024;
// The largest archive member, or decompressed stream, that is read whole.
inline constexpr uint64_t kArchiveMemberLimit = 524288000;
// One read from an archive member's stream, and the largest copy step of gzip data.
inline constexpr size_t kArchiveReadChunk = 32768;
// The most archive member content read for one scanned file, over every nesting level (8
// times the member limit): a small zip of zips can hold hundreds of GiB of text.
inline constexpr uint64_t kArchiveContentBudget = 8 * kArchiveMemberLimit;
// The deepest archive nesting opened whatever the configured depth limit says: an archive
// that contains itself must end before the thread's stack does.
inline constexpr int64_t kArchiveDepthCeiling = 32;
// The largest tar extended header (PAX records, GNU long name or link) that is read.
inline constexpr uint64_t kTarExtendedHeaderLimit = 1024 * 1024;
// The most folders a 7z header may list: libarchive holds over 100 bytes of tables for each
// (436 MiB at this count) before it reads any member.
inline constexpr uint64_t kSevenZipFolderLimit = uint64_t{1} << 22;
// After a 7z member that cannot be read, the archive is opened again and walked to the member
// after it (libarchive's reader does not go on after a failed read); at most this many times
// per archive, as each one walks the header and may decode a solid block again from its start.
inline constexpr int kSevenZipReopenLimit = 64;

// ---- Document text (in process) ----
// The longest plain-text chunk: a line longer than this is delivered in pieces of this size.
inline constexpr size_t kTextChunkLimit = 64 * 1024 * 1024;
// The most bytes inflated from one member of an office package (OOXML, ODT); a member that
// declares more is refused, and reading stops at its declared size.
inline constexpr uint64_t kOfficePartLimit = 524288000;
// The most bytes of a scanned file that a whole-file read takes (never more than the file's
// size when it was opened, so a file that grows meanwhile is not followed).
inline constexpr uint64_t kWholeFileReadLimit = 524288000;
// The deepest element nesting accepted in an office package's XML part.
inline constexpr int kXmlDepthLimit = 4096;
// The deepest group nesting accepted in an RTF document.
inline constexpr int kRtfDepthLimit = 1024;
// The most members of an office package that are looked at.
inline constexpr uint64_t kOfficeMemberCountLimit = 100000;

// ---- Office binary formats ----
// The most bytes of text that a reader builds for one document (its whole text, or shared
// strings repeated by many cells); the document yields what was gathered up to it.
inline constexpr uint64_t kDocumentTextLimit = 524288000;
// The most rows that the XLS text takes from a workbook, over all its sheets.
inline constexpr int kXlsRowLimit = 999999;
// The most sheets of one XLS workbook; later sheet records are passed over.
inline constexpr size_t kXlsSheetLimit = 65535;
// DOC and PPT documents:
// The most bytes of a document file read into memory for parsing.
inline constexpr uint64_t kOfficeDocumentLimit = 524288000;
// The deepest record nesting walked in a PowerPoint stream.
inline constexpr int kPptRecordDepthLimit = 100;
// The most slides of a PowerPoint slide list matched to their slides; past it the slides are
// matched in order and every slide is read.
inline constexpr size_t kPptListedSlideLimit = 65536;
// The most slide-list texts of one slide that its drawing is checked against, so that a text
// held in both is read once.
inline constexpr size_t kPptListedTextLimit = 4096;
// The most user edits (saves) of a PowerPoint stream followed back from the last one; older
// saves are not looked at.
inline constexpr size_t kPptUserEditLimit = 4096;

// ---- Document worker ----
// A worker still running after this long is killed.
inline constexpr auto kWorkerTimeLimit = 300s;
// A notify-send still running after this long is killed.
inline constexpr auto kNotifyTimeLimit = 10s;
// The most standard output taken from a worker; a worker that writes more is killed and
// its document yields no text.
inline constexpr size_t kWorkerOutputLimit = 524288000;
// A peer on the document or OCR socket must send its request within this time.
inline constexpr auto kSocketReadLimit = 10s;
// Once a worker has ended, the server's sending of its document is waited for at most this
// long (a sending to a worker that is gone fails at once); a sending that has not ended by
// then counts as a document not sent whole.
inline constexpr auto kDocumentSettleLimit = 10s;
// The most threads that serve the connections of one socket server; further connections
// wait for a free one (the kernel's descriptor limit bounds how many can wait).
inline constexpr size_t kSocketHandlerThreads = 32;
// After an accept that failed for a passing reason (descriptors exhausted, for one), the
// server waits this long before it accepts again.
inline constexpr auto kAcceptRetryPause = 100ms;

// ---- Detection ----
// Memory budget of one compiled leftmost-first expression (its automata caches); beyond
// it the library falls back to slower but still linear matching.
inline constexpr int64_t kRegexpMaxMem = 64LL << 20;
// Memory budget of the one-pass filter over all patterns of a detector; when it runs out
// the detector searches every pattern instead.
inline constexpr int64_t kRegexpSetMaxMem = 128LL << 20;
// The multi-pattern library scans at most 4 GiB at once; longer texts are scanned in
// pieces of at most this many bytes, each cut after a line end.
inline constexpr size_t kHsScanPieceBytes = size_t{1} << 30;
// Data-identifier patterns that may match more bytes than this are searched whole rather
// than through one-pass candidates (each candidate costs a search of a few times this).
inline constexpr size_t kCandidateMaxWidth = 1024;
// The one-pass candidate search gives up, and every data-identifier pattern searches the
// whole text instead, once more than kCandidateBase + (bytes scanned) / kCandidateSpacing
// candidates have come: past that density one search of the text costs less than a search
// near every candidate (digit-dense text holds a candidate every few dozen bytes).
inline constexpr size_t kCandidateBase = 256;
inline constexpr size_t kCandidateSpacing = 256;
// Match buffers that a thread keeps from one detection call for the next, in entries of
// 16 bytes (1 MiB): a larger one, which only a text full of matches needs, is given back.
inline constexpr size_t kKeptMatchEntries = size_t{1} << 16;
// Characters of context kept on each side of a matched value.
inline constexpr size_t kMatchContextChars = 15;
// Match positions that the one-pass search of the regular-expression rules keeps beyond what
// the file's room can still grant (all rules together): past them a match is only counted,
// so that a text of one block, however dense, holds no more positions than it may keep.
inline constexpr size_t kDetectPositionBatch = 4096;

// ---- Responses ----
// The HTTP incident report gives up when no connection is made within this time...
inline constexpr auto kHttpConnectTimeout = 10s;
// ...and when the whole request and answer take longer than this.
inline constexpr auto kHttpRequestTimeout = 30s;
// Redirects followed by one report.
inline constexpr long kHttpMaxRedirects = 10;
// Bytes of the incident server's answer kept for the log; the rest is read and dropped.
inline constexpr size_t kHttpBodyKept = 1024 * 1024;
// The longest report address: a report whose address would be longer goes out as several
// reports of the same host, user and file, each holding as many of the values as keep its
// address within this (servers commonly refuse request lines past 8 KB). A value that alone
// passes it goes alone.
inline constexpr size_t kHttpReportAddressBytes = 8000;
// The HTTP client builds a request in at most 1 MiB and reports a longer one as out of
// memory: for an address longer than this (the 1 MiB less room for the request's other
// lines) that answer is the client's refusal of the request, not a memory fault.
inline constexpr size_t kHttpClientAddressBytes = 1024 * 1024 - 8 * 1024;

// ---- Incident rows of one file ----
// The most incident rows stored of one scanned file: a file with a value on every line (a
// dense export, a small zip of zips) would otherwise hold rows without end until its end.
inline constexpr size_t kFileIncidentRowLimit = 1000000;
// The most memory that one file's held rows may take (as FileIncidents estimates it: the
// row, its strings' heap blocks and its group's share), whichever limit comes first.
inline constexpr size_t kFileIncidentHeldBytesLimit = size_t{256} * 1024 * 1024;
// Detection gathers no more of one file than these two bounds let it store: past them a
// match is counted, not held, also inside one text (a document read by the worker is one).
// The most memory that the matched values one file keeps for its scan-control counts may
// take (each string's object and heap block); values past it are counted, not kept.
inline constexpr size_t kFileResultHeldBytesLimit = size_t{64} * 1024 * 1024;

// ---- Store ----
// A statement that meets a lock held by another connection waits this long, then fails
// with SQLite's busy error.
inline constexpr auto kSqliteBusyTimeout = 5000ms;
// Compiled statements a database handle keeps for reuse: enough for the few that every
// batch and every file run again, small enough to hold little memory.
inline constexpr size_t kSqliteKeptStatements = 32;
// A store operation (scan-task calls, a file's incident rows) that still meets another
// process's lock after the busy timeout (a backup, an administrator's query) is tried again
// for this long before the scan fails...
inline constexpr auto kLockedRetryLimit = 5min;
// ...with pauses between the tries that start here and double up to the next bound...
inline constexpr auto kLockedFirstPause = 500ms;
inline constexpr auto kLockedLongestPause = 15s;
// ...and one log line for this long of waiting.
inline constexpr auto kLockedLogInterval = 1min;
// Page cache of the incident connection, in KiB: a match-dense file's rows (one transaction)
// stay in memory until the commit instead of spilling to the file, each spill costing one
// more sync of the journal.
inline constexpr int kIncidentCacheKiB = 64 * 1024;

// ---- System bus ----
// Connecting to the system bus (socket, authentication and registration) gives up after
// this long: a peer that accepts the connection and never answers must not hold the run.
inline constexpr auto kBusConnectTimeout = 10s;
// A method call waits this long for its reply (the bus library's default is 25 s), so a
// service that owns its name and never answers costs each file at most this.
inline constexpr auto kBusCallTimeout = 5s;
// The connection's reader thread wakes at least this often, so that a call made while it
// sleeps has its reply time-out and its queued output seen in time.
inline constexpr auto kBusLoopTick = 50ms;

// ---- Engine start-up ----
// An engine refused because another holds the install root waits at most this long for the
// holder to have written its pid into the lock file, to name it.
inline constexpr auto kRootLockPidWait = 500ms;

// ---- Scan loop ----
// A closed scan-mode gate, and each pass of the wait while a task is suspended, sleep this
// long before the task row is asked again.
inline constexpr auto kGatePoll = 100ms;
// Every file that went through the pipeline is followed by this pause, which keeps a scan
// from taking the whole machine.
inline constexpr auto kFilePause = 100ms;
// The stack traces logged with a fault in a file task are cut at this many bytes.
inline constexpr size_t kFaultTraceLimit = 1048576;
// A thread asked for its stack trace that has not answered after this long is reported
// without one (it may block the signal).
inline constexpr auto kThreadTraceWait = 100ms;

// ---- Interrupt (SIGINT, SIGTERM, SIGHUP) ----
// While a batch runs, the scan looks this often whether it was interrupted.
inline constexpr auto kInterruptPoll = 100ms;
// An interrupted scan waits this long for the files it was scanning to stop (their workers
// killed, their reads stopped at the next block) before it gives back those still running.
inline constexpr auto kInterruptedFilesWait = 5s;
// A file's end (its rows being stored) still running after that wait is waited for this much
// longer, so that its file is recorded by what it did.
inline constexpr auto kInterruptedEndWait = 2s;
// An interrupted engine that has not ended this long after the signal (its scan held up in a
// store, a walk or a wind-down) ends at once: together within the 10 s that a service
// manager's stop may wait.
inline constexpr auto kInterruptEndLimit = 9s;

// ---- Scan run ----
// The largest worker count that a batch size can give: keeps a task's window arithmetic
// (offset plus count) far inside 64 bits whatever batch size the command line names.
inline constexpr int64_t kMaxWorkerCount = 2147483647;

// ---- Diagnostic server ----
// A processor profile lasts this many seconds unless the request names another length...
inline constexpr int kProfileDefaultSeconds = 30;
// ...and never more than this, so a request cannot hold a server thread for long.
inline constexpr int kProfileMaxSeconds = 60;

}  // namespace sarvo::limits

#endif  // SARVO_UTILS_UTILFUNC_LIMITS_H_
