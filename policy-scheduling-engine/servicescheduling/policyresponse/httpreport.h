// The HTTP incident report: GET requests to the incident server for each matched policy of a
// text block, their queries naming the host, the user, the file and the matched values (one
// request, or several when one address would be too long).
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_HTTPREPORT_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_HTTPREPORT_H_

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policyresponse/policyresponse.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/result.h"

namespace sarvo::policyresponse {

// Sets up the HTTP client library for the process (curl_global_init), once; later calls do
// nothing. main calls it before other threads start; the first report calls it too, for
// callers that did not.
void InitHttpClient();

// The incident server's base address (IncidentServerDomain), used as the text before "?"
// exactly as configured. Empty: no report is ever sent. Set once at start, before the first
// file task; then only read.
void SetIncidentServerUrl(std::string url);
std::string IncidentServerUrl();

// The report's time limits: limits::kHttpConnectTimeout to connect and
// limits::kHttpRequestTimeout in all unless changed here (tests shorten them). Set before
// the first report.
void SetHttpTimeLimits(std::chrono::milliseconds connect, std::chrono::milliseconds total);

// Escapes a query value: ASCII letters, digits and "-", "_", ".", "~" stay, a blank becomes
// "%20", every other byte "%" and two upper-case hexadecimal digits.
std::string urlpercentencoding(std::string_view text);

// The report address for one policy's findings in one text: the base address, "?",
// hostname, ip, username and sensitivefile={file:P,sensitives:[v1,v2,...]} with every value
// escaped.
std::string ReportUrl(const std::string& base, const std::string& hostname, const std::string& ip,
                      const std::string& username, const TextMatchContext& text,
                      const PolicyMatchResult& found);

// The addresses of the reports for one policy's findings in one text, made one at a time so
// that only the one being sent is held: ReportUrl's address when it is no longer than
// max_bytes; else several addresses of the same host, user and file, each holding as many of
// the values, in order, as keep it within max_bytes (a value that alone passes it goes
// alone), every value in exactly one of them. `found` must outlive it.
class ReportUrls {
 public:
  ReportUrls(const std::string& base, const std::string& hostname, const std::string& ip,
             const std::string& username, const TextMatchContext& text,
             const PolicyMatchResult& found, size_t max_bytes = limits::kHttpReportAddressBytes);

  // Makes the next address in `url`; false, with `url` left as it was, once every value went
  // into one (there is always at least one address).
  bool Next(std::string& url);

 private:
  using Rules = decltype(PolicyMatchResult::RulesMatchResult);

  std::string head_;  // the base, host, user and file up to the "[" of the values
  const Rules& rules_;
  size_t max_bytes_;
  Rules::const_iterator rule_;  // the rule of the next value
  size_t value_ = 0;            // the next value's place in that rule's values
  std::string escaped_;         // the next value escaped, when pending_
  bool pending_ = false;        // escaped_ did not fit the last address and opens the next
  bool done_ = false;
};

// Sends the reports of ReportUrls with GET, one after another, each address made as the one
// before it was answered, all with one client (its connection kept for the next), and logs each
// answer's status and body (at most limits::kHttpBodyKept bytes of it); any answer that arrives
// whole is a success. http and https only (redirects included, at most limits::kHttpMaxRedirects),
// certificates verified, each report within the time limits above. A failure (a client setting
// refused, address, name, connection, TLS, time limit) logs "Error fetching url:" with the client's
// words; one while the body is read "Error reading response body:". The first report that fails
// ends the sending and fails the whole: the ones after it are not sent. The client running out of
// memory throws std::bad_alloc. No base address: success at once, no message.
Status SendGetRequest(int64_t task_id, const TextMatchContext& text, const PolicyMatchResult& found,
                      const Policy& policy);

// Response rule type 5.
class HttpResponser final : public SensitiveResponser {
 public:
  Status Response(int64_t task_id, const Policy& policy, const TextMatchContext& text,
                  const PolicyMatchResult& found, const ScannedFile& file) const override;
};

// The host identity as the report takes it. Unlike the common functions, a failure is
// echoed in debug mode and logged at error level.
std::string gethostname();
std::string getusername();
std::pair<std::string, std::string> getmacipaddress();  // MAC, IPv4

}  // namespace sarvo::policyresponse

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_HTTPREPORT_H_
