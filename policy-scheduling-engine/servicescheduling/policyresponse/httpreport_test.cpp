// Tests of the HTTP report: the query escaping, the report address, and real requests to
// local listeners (answering, never answering, redirecting) and to refused addresses.
#include "policy-scheduling-engine/servicescheduling/policyresponse/httpreport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policyresponse/response_test_support.h"
#include "tests/testing/responderfakes.h"
#include "tests/testing/testing.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::policyresponse {
namespace {

using namespace testing;  // NOLINT
using log::Level;
using sarvo::testing::HttpListener;

class HttpEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { InitHttpClient(); }
};
const auto* const kHttpEnvironment = ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

TEST(UrlPercentEncodingTest, EscapesEveryByteButTheUnreserved) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b+c", "a%20b%2Bc"},
      {"/data/x", "%2Fdata%2Fx"},
      {"&#=?%", "%26%23%3D%3F%25"},
      {"{}[],:", "%7B%7D%5B%5D%2C%3A"},
      {"报", "%E6%8A%A5"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"\t\n", "%09%0A"},
  };
  for (const Case& c : cases) EXPECT_EQ(urlpercentencoding(c.in), c.want) << c.in;
}

TEST(ReportUrlTest, CarriesFileAndValues) {
  const auto one = Found({{11, Rule(1, {"a b+c"})}, {100000012, Rule(2, {"b&#="})}});
  EXPECT_EQ(
      ReportUrl("http://srv:8080/report", "h ost", "10.0.0.7", "alice", Text("/d/报 x.txt"), *one),
      "http://srv:8080/report?hostname=h%20ost&ip=10.0.0.7&username=alice&"
      "sensitivefile={file:%2Fd%2F%E6%8A%A5%20x.txt,sensitives:[a%20b%2Bc,b%26%23%3D]}");
  // No value at all: the "[" is what the last-byte cut removes.
  const auto none = Found({{11, Rule(1, {})}});
  EXPECT_EQ(ReportUrl("http://s/", "h", "", "", Text("/f"), *none),
            "http://s/?hostname=h&ip=&username=&sensitivefile={file:%2Ff,sensitives:]}");
}

// Every address that ReportUrls makes, in order.
std::vector<std::string> AllUrls(const std::string& base, const TextMatchContext& text,
                                 const PolicyMatchResult& found,
                                 size_t max_bytes = limits::kHttpReportAddressBytes) {
  ReportUrls urls(base, "h", "1", "u", text, found, max_bytes);
  std::vector<std::string> out;
  for (std::string url; urls.Next(url);) out.push_back(std::move(url));
  return out;
}

// Addresses kept within a bound: as many values in each as fit, in order, a value too long
// for any address alone, and every address shaped as the one of a report that fits.
TEST(ReportUrlsTest, EachAddressHoldsTheValuesThatFit) {
  const std::string head =
      "http://s/r?hostname=h&ip=1&username=u&sensitivefile={file:%2Ff,sensitives:[";
  // Room for "aa,bb" between the head and "]}".
  const size_t bound = head.size() + 5 + 2;
  struct Case {
    const char* name;
    std::vector<std::string> first_rule, second_rule;
    std::vector<std::vector<std::string>> want;  // the escaped values of each address
  } cases[] = {
      {"fits exactly", {"aa", "bb"}, {}, {{"aa", "bb"}}},
      {"one past", {"aa", "bb", "c"}, {}, {{"aa", "bb"}, {"c"}}},
      {"across rules", {"aa"}, {"bb", "cc", "dd"}, {{"aa", "bb"}, {"cc", "dd"}}},
      {"escaped width counts", {"a b"}, {"c"}, {{"a%20b"}, {"c"}}},
      {"too long goes alone", {"aa", "toolong", "bb"}, {}, {{"aa"}, {"toolong"}, {"bb"}}},
      {"only a long one", {"toolongvalue"}, {}, {{"toolongvalue"}}},
      {"no value", {}, {}, {{}}},
  };
  for (const Case& c : cases) {
    const auto found = Found({{11, Rule(1, c.first_rule)}, {12, Rule(1, c.second_rule)}});
    const std::vector<std::string> urls = AllUrls("http://s/r", Text("/f"), *found, bound);
    ASSERT_EQ(urls.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < urls.size(); ++i) {
      std::string want = head;
      for (const std::string& v : c.want[i]) want += v + ",";
      want.pop_back();
      EXPECT_EQ(urls[i], want + "]}") << c.name << " #" << i;
      if (c.want[i].size() > 1) {
        EXPECT_LE(urls[i].size(), bound) << c.name << " #" << i;
      }
    }
  }
  // Without a bound to keep: the one address of ReportUrl.
  const auto many = Found({{11, Rule(1, {"aa", "bb", "cc", "dd"})}});
  const std::vector<std::string> whole = AllUrls("http://s/r", Text("/f"), *many);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0], ReportUrl("http://s/r", "h", "1", "u", Text("/f"), *many));
}

// A report of many parts holds only the address being sent: 100,000 values behind a file
// path that makes each address about 8,000 bytes long would take 800 MB as addresses, and
// the process has 256 MB to spare. Nothing listens at the server's address, so the first
// part fails the report and the rest are never made.
TEST(HttpReportDeathTest, ManyPartsOfALongHeadHoldOneAddressAtATime) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address space cap";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetIncidentServerUrl("http://127.0.0.1:1/r");
        const auto found = Found({{11, Rule(1, std::vector<std::string>(100000, "v"))}});
        const auto text = Text("/" + std::string(limits::kHttpReportAddressBytes - 50, 'a'));
        sarvo::testing::CapAddressSpace(256);
        try {
          const Status s = SendGetRequest(1, text, *found, pd::Policy{});
          ::_exit(s ? 3 : 0);
        } catch (const std::bad_alloc&) {
          ::_exit(2);
        }
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

class HttpReportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetIncidentServerUrl("");
    SetHttpTimeLimits(std::chrono::seconds(10), std::chrono::seconds(30));
  }
  static Status Send(const std::string& path, std::vector<std::string> values) {
    const auto found = Found({{11, Rule(1, std::move(values))}});
    return SendGetRequest(1, Text(path), *found, pd::Policy{});
  }
  // The length of a report address to the listener for the file /f without its values: the
  // base, the host, the user, the file and the brackets.
  static size_t HeadLength(const HttpListener& listener, const std::string& path) {
    const auto none = Found({{11, Rule(1, {})}});
    // "sensitives:]}" less the "[" that an address with values holds.
    return ReportUrl(listener.Url(path), gethostname(), getmacipaddress().second, getusername(),
                     Text("/f"), *none)
               .size() +
           1;
  }
  // The escaped values of a request's query, and whether the query names this host, user
  // and file /f.
  static std::vector<std::string> ValuesOf(const HttpListener::Request& r) {
    const std::string head = "hostname=" + urlpercentencoding(gethostname()) +
                             "&ip=" + urlpercentencoding(getmacipaddress().second) +
                             "&username=" + urlpercentencoding(getusername()) +
                             "&sensitivefile={file:%2Ff,sensitives:[";
    EXPECT_EQ(r.query.substr(0, head.size()), head);
    EXPECT_EQ(r.query.substr(r.query.size() - 2), "]}");
    std::vector<std::string> out;
    const std::string list = r.query.substr(head.size(), r.query.size() - head.size() - 2);
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = std::min(list.find(',', at), list.size());
      out.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
    return out;
  }
};

// Reports of 100,000 and 450,000 values (one request of them all is longer than the client
// sends, or than it takes as an address at all) reach the server whole: every value once, in
// order, in requests whose addresses keep within 8,000 bytes.
TEST_F(HttpReportTest, ManyValuesArriveWholeInRequestsWithinTheBound) {
  HttpListener listener(HttpListener::Mode::kAnswer, 200, "ok");
  ASSERT_TRUE(listener.ok());
  SetIncidentServerUrl(listener.Url("/incident"));
  const size_t head = HeadLength(listener, "/incident");
  for (const size_t n : {size_t{100000}, size_t{450000}}) {
    const size_t before = listener.Requests().size();
    std::vector<std::string> values;
    std::vector<std::string> escaped;
    for (size_t i = 0; i < n; ++i) {
      values.push_back(fmt::format("关键{:06}", i));
      escaped.push_back(urlpercentencoding(values.back()));
    }
    // Each value takes 24 bytes escaped and a comma: as many of them go into one request as
    // keep its address within the bound.
    const size_t per_request = (limits::kHttpReportAddressBytes - head + 1) / 25;
    const size_t requests = (n + per_request - 1) / per_request;
    LogCapture logs;
    ASSERT_TRUE(Send("/f", std::move(values))) << n;
    EXPECT_EQ(logs.Text().find("Error fetching url:"), std::string::npos) << n;
    const auto got = listener.WaitForRequests(before + requests);
    ASSERT_EQ(got.size(), before + requests) << n;
    std::vector<std::string> arrived;
    for (size_t i = before; i < got.size(); ++i) {
      EXPECT_LE(listener.Url(got[i].target).size(), limits::kHttpReportAddressBytes) << n;
      for (std::string& v : ValuesOf(got[i])) arrived.push_back(std::move(v));
    }
    EXPECT_TRUE(arrived == escaped) << n << ": " << arrived.size() << " values arrived";
  }
}

// A value whose address alone passes the bound goes in a request of its own, between the
// values before and after it.
TEST_F(HttpReportTest, LoneOversizeValueGoesAlone) {
  HttpListener listener(HttpListener::Mode::kAnswer, 200, "ok");
  ASSERT_TRUE(listener.ok());
  SetIncidentServerUrl(listener.Url("/r"));
  const std::string big(limits::kHttpReportAddressBytes + 100 - HeadLength(listener, "/r"), 'x');
  LogCapture logs;
  ASSERT_TRUE(Send("/f", {"a", big, "b"}));
  const auto got = listener.WaitForRequests(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(ValuesOf(got[0]), std::vector<std::string>{"a"});
  EXPECT_EQ(ValuesOf(got[1]), std::vector<std::string>{big});
  EXPECT_EQ(listener.Url(got[1].target).size(), limits::kHttpReportAddressBytes + 100);
  EXPECT_EQ(ValuesOf(got[2]), std::vector<std::string>{"b"});
}

// A report that the client refuses fails the whole response with the client's words, after
// the reports before it were sent: a value too long for any request the client builds (it
// says out of memory, which here is no memory fault), and one too long for an address at all.
TEST_F(HttpReportTest, FailedPartFailsTheResponse) {
  HttpListener listener(HttpListener::Mode::kAnswer, 200, "ok");
  ASSERT_TRUE(listener.ok());
  SetIncidentServerUrl(listener.Url("/r"));
  struct Case {
    size_t bytes;
    std::string words;
  } cases[] = {
      {size_t{1} << 20, "Out of memory"},
      {8000001, "A libcurl function was given a bad argument"},
  };
  for (const Case& c : cases) {
    const size_t before = listener.Requests().size();
    LogCapture logs;
    Status s;
    ASSERT_NO_THROW(s = Send("/f", {"a", std::string(c.bytes, 'x'), "b"})) << c.bytes;
    ASSERT_FALSE(s) << c.bytes;
    EXPECT_EQ(s.error().message, c.words);
    EXPECT_NE(logs.Text().find(Entry(Level::kError, "Error fetching url: " + c.words)),
              std::string::npos)
        << c.bytes;
    // The first report went out; the sending ended at the refused one.
    const auto got = listener.WaitForRequests(before + 1);
    ASSERT_EQ(got.size(), before + 1) << c.bytes;
    EXPECT_EQ(ValuesOf(got[before]), std::vector<std::string>{"a"});
  }
}

TEST_F(HttpReportTest, NoAddressSendsNothing) {
  HttpListener listener;
  ASSERT_TRUE(listener.ok());
  SetIncidentServerUrl("");
  LogCapture logs;
  EXPECT_TRUE(Send("/f", {"v"}));
  EXPECT_TRUE(logs.Text().empty()) << logs.Text();
  EXPECT_TRUE(listener.Requests().empty());
}

TEST_F(HttpReportTest, RequestLineAndQueryAsBuilt) {
  HttpListener listener(HttpListener::Mode::kAnswer, 200, "accepted");
  ASSERT_TRUE(listener.ok());
  SetIncidentServerUrl(listener.Url("/incident"));
  LogCapture logs;
  ASSERT_TRUE(Send("/data/a&b#c=d.txt", {"a b+c", "报"}));
  const auto requests = listener.WaitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  const std::string query = "hostname=" + urlpercentencoding(gethostname()) +
                            "&ip=" + urlpercentencoding(getmacipaddress().second) +
                            "&username=" + urlpercentencoding(getusername()) +
                            "&sensitivefile={file:%2Fdata%2Fa%26b%23c%3Dd.txt,"
                            "sensitives:[a%20b%2Bc,%E6%8A%A5]}";
  EXPECT_EQ(requests[0].request_line, "GET /incident?" + query + " HTTP/1.1");
  EXPECT_EQ(requests[0].query, query);
  const std::string& t = logs.Text();
  EXPECT_NE(t.find(Entry(Level::kInfo, "HTTP GET URL: " + listener.Url("/incident?" + query))),
            std::string::npos)
      << t;
  EXPECT_NE(t.find(Entry(Level::kInfo, "HTTP GET Status code: 200")), std::string::npos) << t;
  EXPECT_NE(t.find(Entry(Level::kInfo, "HTTP GET Response body: accepted")), std::string::npos)
      << t;
}

TEST_F(HttpReportTest, ServerErrorCountsAsSuccess) {
  HttpListener listener(HttpListener::Mode::kAnswer, 500, "broken");
  ASSERT_TRUE(listener.ok());
  SetIncidentServerUrl(listener.Url("/"));
  PolicyMatchTable table{{1, Found({{11, Rule(1, {"v"})}})}};
  LogCapture logs;
  EXPECT_TRUE(Response(1, {NamedPolicy(1, "H", {{"上报", 5}})}, Text("/f"), table));
  const std::string& t = logs.Text();
  EXPECT_NE(t.find(Entry(Level::kInfo, "HTTP GET Status code: 500")), std::string::npos) << t;
  EXPECT_NE(t.find(Entry(Level::kInfo, "策略\"H\": 响应成功!\n")), std::string::npos) << t;
}

TEST_F(HttpReportTest, NeverAnsweringServerEndsAtTheTimeLimit) {
  HttpListener listener(HttpListener::Mode::kHang);
  ASSERT_TRUE(listener.ok());
  SetIncidentServerUrl(listener.Url("/"));
  SetHttpTimeLimits(std::chrono::seconds(1), std::chrono::milliseconds(700));
  LogCapture logs;
  // The server never answers: only the time limit can end the request (its error says so
  // below), and without one the test would never end.
  Status s = Send("/f", {"v"});
  ASSERT_FALSE(s);
  EXPECT_EQ(listener.WaitForRequests(1).size(), 1u);
  EXPECT_NE(logs.Text().find(Entry(Level::kError, "Error fetching url: " + s.error().message)),
            std::string::npos)
      << logs.Text();
  EXPECT_NE(s.error().message.find("imed out"), std::string::npos) << s.error().message;
}

TEST_F(HttpReportTest, RedirectIsFollowed) {
  HttpListener target(HttpListener::Mode::kAnswer, 200, "moved here");
  ASSERT_TRUE(target.ok());
  HttpListener first(HttpListener::Mode::kRedirect, 302, "", target.Url("/final"));
  ASSERT_TRUE(first.ok());
  SetIncidentServerUrl(first.Url("/start"));
  LogCapture logs;
  ASSERT_TRUE(Send("/f", {"v"}));
  ASSERT_EQ(first.WaitForRequests(1).size(), 1u);
  ASSERT_EQ(target.WaitForRequests(1).size(), 1u);
  EXPECT_EQ(target.Requests()[0].request_line, "GET /final HTTP/1.1");
  EXPECT_NE(logs.Text().find(Entry(Level::kInfo, "HTTP GET Response body: moved here")),
            std::string::npos)
      << logs.Text();
}

TEST_F(HttpReportTest, RedirectLoopStopsAfterTenRedirects) {
  HttpListener loop(HttpListener::Mode::kRedirect, 302, "", "/again");
  ASSERT_TRUE(loop.ok());
  SetIncidentServerUrl(loop.Url("/"));
  LogCapture logs;
  Status s = Send("/f", {"v"});
  ASSERT_FALSE(s);
  EXPECT_EQ(loop.WaitForRequests(11).size(), 11u);  // the first request and ten redirects
  EXPECT_NE(logs.Text().find(Entry(Level::kError, "Error fetching url: " + s.error().message)),
            std::string::npos)
      << logs.Text();
}

TEST_F(HttpReportTest, RedirectToFileIsRefused) {
  HttpListener first(HttpListener::Mode::kRedirect, 302, "", "file:///etc/passwd");
  ASSERT_TRUE(first.ok());
  SetIncidentServerUrl(first.Url("/"));
  LogCapture logs;
  Status s = Send("/f", {"v"});
  ASSERT_FALSE(s);
  EXPECT_EQ(logs.Text().find("root:"), std::string::npos);
  EXPECT_NE(logs.Text().find(Entry(Level::kError, "Error fetching url: " + s.error().message)),
            std::string::npos)
      << logs.Text();
}

TEST_F(HttpReportTest, RefusedAddresses) {
  const std::string cases[] = {
      "file:///etc/passwd",
      "ftp://127.0.0.1/x",
      "http://127.0.0.1:1/",  // nothing listens there
      "not a url",
  };
  for (const std::string& url : cases) {
    SetIncidentServerUrl(url);
    PolicyMatchTable table{{1, Found({{11, Rule(1, {"v"})}})}};
    LogCapture logs;
    EXPECT_TRUE(Response(1, {NamedPolicy(1, "H", {{"上报", 5}})}, Text("/f"), table));
    const std::string& t = logs.Text();
    EXPECT_NE(t.find("level=error msg=\"Error fetching url: "), std::string::npos) << url << t;
    EXPECT_NE(t.find("msg=\"策略\\\"H\\\": 响应失败: "), std::string::npos) << url << t;
    EXPECT_EQ(t.find("root:"), std::string::npos) << url;
  }
}

}  // namespace
}  // namespace sarvo::policyresponse
