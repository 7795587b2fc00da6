// Tests of the HTTP report: the query escaping, the report address, and real requests to
// local listeners (answering, never answering, redirecting) and to refused addresses.
#include "policy-scheduling-engine/servicescheduling/policyresponse/httpreport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "policy-scheduling-engine/servicescheduling/policyresponse/response_test_support.h"
#include "tests/testing/responderfakes.h"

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
};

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
  const auto requests = listener.Requests();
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
  EXPECT_EQ(listener.Requests().size(), 1u);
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
  ASSERT_EQ(first.Requests().size(), 1u);
  ASSERT_EQ(target.Requests().size(), 1u);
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
  EXPECT_EQ(loop.Requests().size(), 11u);  // the first request and ten redirects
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
