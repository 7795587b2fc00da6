// The scan's archive member filter over the policies of the file's detection context.
#include "policy-scheduling-engine/servicescheduling/policyscheduling/memberfilter.h"

#include <any>
#include <string_view>
#include <vector>

#include "content-detect-engine/sensitivedetect/fileattrfilter/fileattrfilter.h"
#include "content-detect-engine/sensitivedetect/sensitivedetect.h"

namespace sarvo::policyscheduling {
namespace {

using extractor_interface::Context;
using Policies = std::vector<policydefinition::Policy>;
using sensitivedetect::DetectContext;

// Shared empty list: a detection context with no policies still counts as applying, and filtering
// against an empty list decides each member.
const Policies kNoPolicies;

const Policies* PoliciesOfDetect(const DetectContext* dc) {
  // A context holding no detection context yields null, and every callback below then filters
  // nothing.
  if (dc == nullptr) return nullptr;
  return dc->Policies ? dc->Policies.get() : &kNoPolicies;
}

// The policies of a context that holds the file's detection context, else null.
const Policies* PoliciesOf(const Context& context) {
  return PoliciesOfDetect(sensitivedetect::DetectContextOf(context));
}

bool Applies(const Context& context) { return PoliciesOf(context) != nullptr; }

bool MayRead(const Context& context, std::string_view name, int64_t size, bool size_known) {
  const Policies* policies = PoliciesOf(context);
  // No detection context means the member is read unconditionally.
  if (policies == nullptr) return true;
  if (fileattrfilter::FilterExcludeFilepath(*policies, name)) return false;
  // An unknown size is never checked against the size exception, so such a member is excluded only
  // by its path.
  return !(size_known && fileattrfilter::FilterExcludeFilesize(*policies, "", size));
}

bool MayRoute(const Context& context, std::string_view mime_type, std::string_view extension) {
  const Policies* policies = PoliciesOf(context);
  // Without a detection context every type and extension is handed on.
  return policies == nullptr ||
         fileattrfilter::FilterIncludeFiletype(*policies, mime_type, extension);
}

}  // namespace

// All three callbacks resolve policies through PoliciesOf, so they agree on whether a context is
// filtered.
extractor_interface::ArchiveMemberFilter ScanMemberFilter() {
  extractor_interface::ArchiveMemberFilter filter;
  filter.applies = &Applies;
  filter.may_read = &MayRead;
  filter.may_route = &MayRoute;
  return filter;
}

}  // namespace sarvo::policyscheduling
