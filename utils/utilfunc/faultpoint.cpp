// The probe behind the fault points of a file's scan.
#include "utils/utilfunc/faultpoint.h"

namespace sarvo::utilfunc {

namespace detail {
std::atomic<FaultProbe> fault_probe{nullptr};
}  // namespace detail

void SetFaultProbe(FaultProbe probe) {
  detail::fault_probe.store(probe, std::memory_order_release);
}

}  // namespace sarvo::utilfunc
