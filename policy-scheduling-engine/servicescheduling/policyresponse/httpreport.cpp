// The HTTP incident report over libcurl.
#include "policy-scheduling-engine/servicescheduling/policyresponse/httpreport.h"

#include <curl/curl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "fmt/format.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/strings.h"
#include "utils/utilfunc/utilfunc.h"

namespace sarvo::policyresponse {
namespace {

namespace cp = ctrlledprint;

std::shared_mutex url_mutex;
std::string incident_server_url;  // GUARDED_BY(url_mutex)
std::atomic<long> connect_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(limits::kHttpConnectTimeout).count()};
std::atomic<long> request_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(limits::kHttpRequestTimeout).count()};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What the transfer collects.
struct Answer {
  std::string body;  // at most limits::kHttpBodyKept bytes
  bool body_started = false;
};

size_t KeepBody(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const size_t n = size * count;
  answer->body_started = true;
  if (answer->body.size() < limits::kHttpBodyKept) {
    answer->body.append(data, std::min(n, limits::kHttpBodyKept - answer->body.size()));
  }
  return n;  // the rest is read and dropped, so the answer still arrives whole
}

}  // namespace

void InitHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetIncidentServerUrl(std::string url) {
  std::unique_lock lock(url_mutex);
  incident_server_url = std::move(url);
}

void SetHttpTimeLimits(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  connect_limit_ms.store(static_cast<long>(connect.count()));
  request_limit_ms.store(static_cast<long>(total.count()));
}

std::string IncidentServerUrl() {
  std::shared_lock lock(url_mutex);
  return incident_server_url;
}

std::string urlpercentencoding(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (utilfunc::IsAlnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += "%20";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string ReportUrl(const std::string& base, const std::string& hostname, const std::string& ip,
                      const std::string& username, const TextMatchContext& text,
                      const PolicyMatchResult& found) {
  std::string url = base + "?" + "hostname=" + urlpercentencoding(hostname) + "&" +
                    "ip=" + urlpercentencoding(ip) + "&" +
                    "username=" + urlpercentencoding(username) + "&" + "sensitivefile={" +
                    "file:" + urlpercentencoding(text.FilePath) + ",sensitives:[";
  for (const auto& [key, rule] : found.RulesMatchResult) {
    if (rule == nullptr) continue;
    for (const std::string& value : rule->SensitiveData) url += urlpercentencoding(value) + ",";
  }
  url.pop_back();  // the "," after the last value ("[" when there is none)
  url += "]";
  url += "}";
  return url;
}

std::string gethostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    cp::EchoFormatted(log::Level::kError,
                      fmt::format("Error getting hostname: {}\n", utilfunc::ErrnoText(errno)));
    return {};
  }
  return buf;
}

std::string getusername() {
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
    std::string v = utilfunc::GetEnv(name);
    if (!v.empty()) return v;
  }
  cp::EchoError("Error: Unable to determine the current username.");
  return {};
}

std::pair<std::string, std::string> getmacipaddress() {
  auto found = utilfunc::ReadMacIpAddress();
  if (!found) {
    cp::EchoError(cp::Join("Error getting interfaces:", found.error()));
    return {};
  }
  return *found;
}

Status SendGetRequest(int64_t, const TextMatchContext& text, const PolicyMatchResult& found,
                      const Policy&) {
  const std::string base = IncidentServerUrl();
  if (base.empty()) return Ok();
  const std::string hostname = gethostname();
  const std::string username = getusername();
  const std::string ip = getmacipaddress().second;
  const std::string url = ReportUrl(base, hostname, ip, username, text, found);
  cp::EchoInfo(cp::Join("HTTP GET URL:", url));

  InitHttpClient();  // a no-op once main has called it
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (curl == nullptr) {
    const std::string err = "cannot make an HTTP client";
    cp::EchoError(cp::Join("Error fetching url:", err));
    return Fail(err);
  }
  CURL* c = curl.get();
  Answer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // the target goes out as it was built
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits::kHttpMaxRedirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms.load());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request_limit_ms.load());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &KeepBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    const std::string err = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    // A time-out is a failed fetch wherever it strikes; another failure after the answer
    // began is a failed read of its body.
    if (answer.body_started && rc != CURLE_OPERATION_TIMEDOUT) {
      cp::EchoError(cp::Join("Error reading response body:", err));
    } else {
      cp::EchoError(cp::Join("Error fetching url:", err));
    }
    return Fail(err);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  cp::EchoInfo(cp::Join("HTTP GET Status code:", status));
  cp::EchoInfo(cp::Join("HTTP GET Response body:", answer.body));
  return Ok();
}

Status HttpResponser::Response(int64_t task_id, const Policy& policy, const TextMatchContext& text,
                               const PolicyMatchResult& found, const ScannedFile&) const {
  return SendGetRequest(task_id, text, found, policy);
}

}  // namespace sarvo::policyresponse
