// The HTTP report when the client runs out of memory: the client library's allocations go
// through this binary's own functions (set up before the report sets the library up), which
// fail on demand, so that the report meets the client's own out-of-memory answers.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "policy-scheduling-engine/servicescheduling/policyresponse/httpreport.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/response_test_support.h"
#include "tests/testing/responderfakes.h"

namespace sarvo::policyresponse {
namespace {

using namespace testing;  // NOLINT
using sarvo::testing::HttpListener;

// Copies of texts this long or longer fail while set (the report address is one).
constexpr size_t kLongCopy = 1000;
std::atomic<bool> long_copies_fail{false};
// Buffers growing to this size or more fail while set (the request being written is one).
constexpr size_t kLargeGrowth = 4096;
std::atomic<bool> large_growths_fail{false};

void* Malloc(size_t n) { return std::malloc(n); }
void Free(void* p) { std::free(p); }
void* Realloc(void* p, size_t n) {
  if (large_growths_fail.load() && n >= kLargeGrowth) return nullptr;
  return std::realloc(p, n);
}
char* Strdup(const char* s) {
  if (long_copies_fail.load() && std::strlen(s) >= kLongCopy) return nullptr;
  return ::strdup(s);
}
void* Calloc(size_t n, size_t size) { return std::calloc(n, size); }

class ClientMemoryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_DEFAULT, Malloc, Free, Realloc, Strdup, Calloc),
              CURLE_OK);
    InitHttpClient();  // finds the library set up with the functions above
  }
};
const auto* const kClientMemoryEnvironment =
    ::testing::AddGlobalTestEnvironment(new ClientMemoryEnvironment);

// The client's out-of-memory answer, whether to a setting (the copy of the address) or
// while it writes the request, leaves the report as std::bad_alloc; nothing reaches the
// server. With memory back, the same report goes out.
TEST(HttpReportMemoryTest, ClientOutOfMemoryIsAMemoryFault) {
  HttpListener listener(HttpListener::Mode::kAnswer, 200, "ok");
  ASSERT_TRUE(listener.ok());
  SetIncidentServerUrl(listener.Url("/r"));
  const auto found = Found({{11, Rule(1, {std::string(5000, 'v')})}});
  struct Case {
    const char* name;
    std::atomic<bool>* fails;
  } cases[] = {{"setting", &long_copies_fail}, {"request", &large_growths_fail}};
  for (const Case& c : cases) {
    LogCapture logs;
    c.fails->store(true);
    EXPECT_THROW((void)SendGetRequest(1, Text("/f"), *found, pd::Policy{}), std::bad_alloc)
        << c.name;
    c.fails->store(false);
    EXPECT_EQ(logs.Text().find("Error fetching url:"), std::string::npos) << c.name;
    EXPECT_TRUE(listener.Requests().empty()) << c.name;
  }
  EXPECT_TRUE(SendGetRequest(1, Text("/f"), *found, pd::Policy{}));
  EXPECT_EQ(listener.WaitForRequests(1).size(), 1u);
  SetIncidentServerUrl("");
}

}  // namespace
}  // namespace sarvo::policyresponse
