// The per-file policy pipeline: the run's detector set built from the loaded policies, and
// for each file its identification, the file-type filter, the extraction with a callback
// that detects, reports and responds block by block, and the file's accumulated result.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYSCHEDULING_POLICYSCHEDULING_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYSCHEDULING_POLICYSCHEDULING_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "content-detect-engine/sensitivedetect/sensitivedetect.h"
#include "content-extract-engine/contenttotext/extractor_interface/extractor_interface.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::policyscheduling {

using extractor_interface::Context;
using extractor_interface::HandlerResult;
using policydefinition::Policy;
using sensitivedetect::DetectContext;
using sensitivedetect::MatchResult;
using sensitivedetect::PolicyEngine;

// Builds the detector set: for each kind that some policy has detection rules of, in the
// order keyword, regular expression, data identifier, secret identifier, source code, a new
// detector initialised with all the policies. The first detector that fails to initialise
// ends the build with its error. An empty set when no policy has a detection rule. Writes no
// message of its own.
Result<PolicyEngine> LoadPolicies(const std::vector<Policy>& policies);

// The start of the error of a file whose incident rows could not be written (followed by
// the path and the store's error).
inline constexpr char kFileIncidentsUnwritten[] = "文件的事件数据写入失败:";

// The start of the one warning of a file whose rows reached their bound (followed by the
// path, the bound and how many rows were left out), and of the failed incident response of a
// policy that had rows left out there.
inline constexpr char kFileIncidentsCut[] = "文件的事件数据已达上限，其后的匹配不再入库:";

// The cause logged for the responses of a file whose rows are not stored because some of them
// could not be held while the file was read (the file fails as one whose work ran out of
// memory).
inline constexpr char kFileIncidentsLost[] = "文件的部分事件数据未能保留";

// The cause logged for the responses of a file whose read ran out of memory when the read
// gave no reason of its own.
inline constexpr char kReadOutOfMemory[] = "读取文件时内存不足";

// The error of a file whose end came after the scan was interrupted (followed by the path),
// and the cause logged for its responses: nothing of it is stored or removed.
inline constexpr char kFileInterrupted[] = "扫描已中断，文件未完成扫描:";
inline constexpr char kScanInterruptedCause[] = "扫描已中断";

// The causes of a delete response not carried out, followed by the path: the file was not
// read whole (a part of it damaged, encrypted, refused, cut by a limit, or its reader or worker
// failed), or a response of the policy that records the findings (incident rows, incident
// record, HTTP report) failed. The file stays, so that what it holds is not lost with it.
inline constexpr char kFileNotReadWhole[] = "文件未完整读取，未删除:";
inline constexpr char kFileNotRecorded[] = "事件记录未完成，未删除:";

// An extraction fault in a file whose incident rows, found before the fault, could not be
// stored: what() is the fault's own text, and the scan stops at the file with the store's
// error (kFileIncidentsUnwritten, the path and the error).
class RowsUnwrittenFault : public std::runtime_error {
 public:
  RowsUnwrittenFault(std::string fault, Error unwritten);
  const Error& unwritten() const { return unwritten_; }

 private:
  Error unwritten_;
};

// Runs one file through the pipeline: identifies its content (from `bytes` when they are
// given and file_size > 0, else from the file at path), takes the extension from the
// identification or else from the file name (FileExtension), drops the file when the
// policies' file-type filter rejects it, then extracts its text with DetectAndRespond as the
// callback on a fresh detection context: the file's scan object, which holds the incident
// rows of all its blocks and a delete response until the file ends. The rows are then
// written in one transaction, and the file removed once they are, when it was read whole and
// only for a policy whose responses that record the findings all succeeded (else the deletion
// is the policy's failed response, kFileNotReadWhole or kFileNotRecorded and the path); the
// held-back responses log their success only then. Rows left out at the file's bounds are no
// failure to record here. At most limits::kFileIncidentRowLimit rows, and
// limits::kFileIncidentHeldBytesLimit bytes of them, are held: past that the file's further
// matches are not stored (one warning, kFileIncidentsCut, names the file, the bound and the
// rows left out; the incident response of a policy that lost rows logs a failure), its other
// responses run as ever, and its result takes no more values than that either, nor more than
// limits::kFileResultHeldBytesLimit bytes of them. Detection itself holds no more of the file's
// matches than those bounds let it store, also inside one block: the matches past them are
// counted in their rules (RuleMatchResult::PassedOver), so the rows left out and the counts
// of the result are whole. With
// `replaces_rows` (a file that a killed run began) the rows of task_id for path are, once
// some text of the file was read again, replaced in that same transaction (also when
// nothing is found) when every block, member and document was read, and merged with the new
// ones (policydb::MergeFileIncidents) when some part was left unread or the extraction
// faulted; a file dropped by the filter or that yields no text keeps them. Returns that
// context's result: every block's findings (values without contexts) and the text context
// of the first block with findings; empty when nothing matched or the file was dropped.
// Once the scan is interrupted (utilfunc::ScanInterrupted) no further block is read, and a
// file whose end comes after the interrupt fails with kFileInterrupted and the path: none of
// its rows is stored, it is not removed, and each policy whose rows or deletion were not done
// logs a failed response (kScanInterruptedCause); an end under way holds a FileEndPermit.
// Apart from that:
// Fails only when the file's incident rows could not be written, or storing them or the
// held-back deletion faulted, with kFileIncidentsUnwritten, the path and the cause: the file
// is not removed, none of its rows is stored unless the deletion after them faulted, and each
// policy whose rows or deletion were not done logs a failed response; the file must be
// scanned again. When the read noted that memory ran out on the thread's read record (see
// extractor_interface::ScopedReadRecord: a worker killed or out of memory, a document not
// served), none of the file's rows is stored, it is not removed, each policy whose rows or
// deletion were not done logs a failed response, and the result is empty: the outcome is
// left on the caller's record, whose owner fails the file. Throws std::bad_alloc when memory
// ran out while the file was read or
// searched, while its rows were noted (some could not be held), stored, or while it was
// removed: none of its rows is stored unless the removal after them ran out, it is not
// removed, and each policy whose rows or deletion were not done logs a failed response; the
// file failed and must be tried again. Any other fault of the extraction propagates after the
// rows found before it are written as those of a file read in part (it is not removed); when
// those rows cannot be written it propagates as RowsUnwrittenFault. A fault after the read
// noted that memory ran out stores nothing and goes on up as it came. The file's outcome is
// decided once, at the end of its read, on every way out of it. `bar` (may be null) advances with
// the steps of the pipeline. Safe from many file tasks at once.
Result<MatchResult> Scheduling(progressbar::ProgressBar* bar, int64_t task_id,
                               const std::string& path, std::string_view bytes, int64_t file_size,
                               std::shared_ptr<const PolicyEngine> engine,
                               std::shared_ptr<const std::vector<Policy>> policies, bool verbose,
                               bool distinct, bool replaces_rows = false);

// The extension of a path's last element: its last "." and everything after it; empty when
// the element holds no "." (report.final.txt gives ".txt", /.profile ".profile",
// /old.d/README nothing).
std::string FileExtension(std::string_view path);

// The callback for one text block (OnTextDetectHandler): detects over the block, lists the
// findings on the console and in the log, runs the responses of the block's matched
// policies with the block's findings (into the file's scan object when the context is the
// pipeline's, else at once) and merges them into the context's result. The context
// must hold a DetectContext* (sensitivedetect::DetectContextOf). Returns 0 to go on, 1 when
// it holds none. The error is the responses'.
HandlerResult DetectAndRespond(const std::string& path, int64_t file_size,
                               const std::string& content_type, std::string_view text,
                               int64_t text_length, const Context& context);

// The same for a text held as a string (OnStringTextDetectHandler), with lines that name the
// path after their label; the OCR road's callback.
HandlerResult DetectStringAndRespond(const std::string& path, int64_t file_size,
                                     const std::string& content_type, const std::string& text,
                                     int64_t text_length, const Context& context);

// Adds a block's findings to the file's result: the first block with findings gives the
// result its text context and table; later blocks append their values (and contexts) to the
// rules already there and add the rules and policies that are new.
void MergeBlockResult(MatchResult& result, const MatchResult& block);

}  // namespace sarvo::policyscheduling

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYSCHEDULING_POLICYSCHEDULING_H_
