// Strict text-to-number conversions shared by the configuration reader and the column reads.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_CONVERSIONS_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_CONVERSIONS_H_

#include <cstdint>
#include <string_view>

#include "utils/utilfunc/result.h"

namespace sarvo::policydb::detail {

// The whole text as a decimal integer with an optional leading "+" or "-", within the
// 64-bit range. Nothing is trimmed. Errors: `parsing "<text>": invalid syntax` or
// `parsing "<text>": value out of range`.
Result<int64_t> ParseInt64(std::string_view text);

// The whole text as a 64-bit floating-point number: optional sign, digits with an optional
// fraction and exponent, hexadecimal with a binary exponent ("0x1.8p3"), or "inf",
// "infinity" and "nan" in any case. Nothing is trimmed; values beyond the double range are
// out of range (values too small round to zero). Errors as ParseInt64.
Result<double> ParseFloat64(std::string_view text);

}  // namespace sarvo::policydb::detail

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_CONVERSIONS_H_
