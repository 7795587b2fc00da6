// The HTTP incident report over libcurl.
#include "policy-scheduling-engine/servicescheduling/policyresponse/httpreport.h"

#include <curl/curl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <vector>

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

// What setting up the client library answered (a CURLcode); every report fails with it
// while it is not CURLE_OK.
std::atomic<int> global_init_result{CURLE_OK};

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
  std::call_once(once, [] { global_init_result.store(curl_global_init(CURL_GLOBAL_DEFAULT)); });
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

namespace {
constexpr std::string_view kReportTail = "]}";
}  // namespace

ReportUrls::ReportUrls(const std::string& base, const std::string& hostname, const std::string& ip,
                       const std::string& username, const TextMatchContext& text,
                       const PolicyMatchResult& found, size_t max_bytes)
    : head_(base + "?" + "hostname=" + urlpercentencoding(hostname) + "&" + "ip=" +
            urlpercentencoding(ip) + "&" + "username=" + urlpercentencoding(username) + "&" +
            "sensitivefile={" + "file:" + urlpercentencoding(text.FilePath) + ",sensitives:["),
      rules_(found.RulesMatchResult),
      max_bytes_(max_bytes),
      rule_(rules_.begin()) {}

bool ReportUrls::Next(std::string& url) {
  if (done_) return false;
  std::string next = head_;
  bool holds_value = false;
  for (; rule_ != rules_.end(); ++rule_, value_ = 0) {
    if (rule_->second == nullptr) continue;
    const std::vector<std::string>& values = rule_->second->SensitiveData;
    for (; value_ < values.size(); ++value_) {
      if (!pending_) escaped_ = urlpercentencoding(values[value_]);
      if (holds_value && next.size() + 1 + escaped_.size() + kReportTail.size() > max_bytes_) {
        pending_ = true;  // it opens the next address
        next += kReportTail;
        url = std::move(next);
        return true;
      }
      pending_ = false;
      if (holds_value) next += ',';
      next += escaped_;
      holds_value = true;
    }
  }
  done_ = true;
  if (!holds_value) next.pop_back();  // no value at all: the "[" goes, as the last "," would
  next += kReportTail;
  url = std::move(next);
  return true;
}

std::string ReportUrl(const std::string& base, const std::string& hostname, const std::string& ip,
                      const std::string& username, const TextMatchContext& text,
                      const PolicyMatchResult& found) {
  std::string url;
  ReportUrls(base, hostname, ip, username, text, found, std::numeric_limits<size_t>::max())
      .Next(url);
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

namespace {

// A refused client setting or query: the report fails with the client's words, or, when the
// client ran out of memory, std::bad_alloc leaves the responder.
Status ClientFailure(CURLcode rc) {
  if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  const std::string err = curl_easy_strerror(rc);
  cp::EchoError(cp::Join("Error fetching url:", err));
  return Fail(err);
}

// The client of one report's parts: made with every setting but the address at the first
// part, then kept, so that the parts after it go over the connection it left open.
class ReportClient {
 public:
  ReportClient() = default;
  // The client holds the places of the answer and the error text.
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  // Sends one part to its address.
  Status Send(const std::string& url) {
    cp::EchoInfo(cp::Join("HTTP GET URL:", url));
    if (curl_ == nullptr) {
      if (Status made = Make(); !made) return made;
    }
    CURL* c = curl_.get();
    if (const CURLcode rc = curl_easy_setopt(c, CURLOPT_URL, url.c_str()); rc != CURLE_OK) {
      return ClientFailure(rc);
    }
    answer_ = Answer{};
    errbuf_[0] = '\0';
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OUT_OF_MEMORY && url.size() <= limits::kHttpClientAddressBytes) {
      throw std::bad_alloc();
    }
    if (rc != CURLE_OK) {
      const std::string err = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(rc);
      // A time-out is a failed fetch wherever it strikes; another failure after the answer
      // began is a failed read of its body.
      if (answer_.body_started && rc != CURLE_OPERATION_TIMEDOUT) {
        cp::EchoError(cp::Join("Error reading response body:", err));
      } else {
        cp::EchoError(cp::Join("Error fetching url:", err));
      }
      return Fail(err);
    }
    long status = 0;
    if (rc = curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status); rc != CURLE_OK) {
      return ClientFailure(rc);
    }
    cp::EchoInfo(cp::Join("HTTP GET Status code:", status));
    cp::EchoInfo(cp::Join("HTTP GET Response body:", answer_.body));
    return Ok();
  }

 private:
  Status Make() {
    InitHttpClient();  // a no-op once main has called it
    if (const CURLcode init = static_cast<CURLcode>(global_init_result.load()); init != CURLE_OK) {
      return ClientFailure(init);
    }
    // With the library set up, a client is refused only for want of memory.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (curl == nullptr) throw std::bad_alloc();
    CURL* c = curl.get();
    CURLcode rc = CURLE_OK;
    // Each setting is made only while the ones before it were taken.
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_PATH_AS_IS, 1L);  // the target goes out as it was built
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, limits::kHttpMaxRedirects);
    set(CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms.load());
    set(CURLOPT_TIMEOUT_MS, request_limit_ms.load());
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_WRITEFUNCTION, &KeepBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&answer_));
    set(CURLOPT_ERRORBUFFER, static_cast<char*>(errbuf_));
    if (rc != CURLE_OK) return ClientFailure(rc);
    curl_ = std::move(curl);
    return Ok();
  }

  std::unique_ptr<CURL, CurlDeleter> curl_;
  Answer answer_;  // of the part being sent
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace

Status SendGetRequest(int64_t, const TextMatchContext& text, const PolicyMatchResult& found,
                      const Policy&) {
  const std::string base = IncidentServerUrl();
  if (base.empty()) return Ok();
  const std::string hostname = gethostname();
  const std::string username = getusername();
  const std::string ip = getmacipaddress().second;
  // Each address is made only when the one before it was answered: a report of many parts
  // with a long head would otherwise hold all its addresses at once.
  ReportUrls urls(base, hostname, ip, username, text, found);
  ReportClient client;
  for (std::string url; urls.Next(url);) {
    // Once one report failed the whole has: the others would only add their waits.
    if (Status sent = client.Send(url); !sent) return sent;
  }
  return Ok();
}

Status HttpResponser::Response(int64_t task_id, const Policy& policy, const TextMatchContext& text,
                               const PolicyMatchResult& found, const ScannedFile&) const {
  return SendGetRequest(task_id, text, found, policy);
}

}  // namespace sarvo::policyresponse
