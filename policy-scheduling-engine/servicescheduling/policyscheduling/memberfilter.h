// The archive member filter of the scan: which members of a scanned archive its policies let
// the archive extractors read.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYSCHEDULING_MEMBERFILTER_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYSCHEDULING_MEMBERFILTER_H_

#include "content-extract-engine/contenttotext/extractor_interface/archive_environment.h"

namespace sarvo::policyscheduling {

// The member filter for the contexts that the pipeline hands to extraction. It applies to a
// context that holds the file's detection context as the pipeline hands it (a
// DetectContext*, see sensitivedetect::DetectContextOf), with the policies of that context (none when it holds none); any other context
// filters nothing. A member is not read when the policies' path exception exempts its name
// or, when its size is known, their size exception exempts an item of that size (asked with
// an empty content type; not asked once the path exception has exempted it). A member is not
// handed on when the policies' file-type filter does not include its type and extension.
extractor_interface::ArchiveMemberFilter ScanMemberFilter();

}  // namespace sarvo::policyscheduling

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYSCHEDULING_MEMBERFILTER_H_
