// Tests of the incident record's JSON writer.
#include "policy-scheduling-engine/servicescheduling/policyresponse/json.h"

#include <gtest/gtest.h>

#include <string>

#include "policy-scheduling-engine/servicescheduling/policyresponse/incidentrecord.h"

namespace sarvo::policyresponse::json {
namespace {

// Starts from an empty string, so the result is exactly the quoted, escaped text.
std::string Encoded(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

// The NUL case passes its length so the byte is kept. The overlong "/" and the surrogate are
// rejected byte by byte, giving two and three replacements. A valid U+FFFD is three bytes wide, so
// it passes through unchanged.
TEST(JsonTest, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"/slash stays/", R"("/slash stays/")"},
      {"报告 ñ €", "\"报告 ñ €\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", R"("sep\u2028par\u2029")"},
      // Each byte that does not begin valid UTF-8 is one U+FFFD.
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong "/"
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                          // U+FFFD itself stays
  };
  // Prints the input when a case fails.
  for (const Case& c : cases) EXPECT_EQ(Encoded(c.in), c.want) << c.in;
}

// Members keep the order they were added ("b" before "a"). An empty writer closes as "{}".
TEST(JsonTest, ObjectIsCompactInOrder) {
  ObjectWriter w;
  w.Add("b", "1").Add("a", "x\"y").AddFlag("flag", false).AddFlag("on", true);
  EXPECT_EQ(w.Finish(), R"({"b":"1","a":"x\"y","flag":false,"on":true})");
  EXPECT_EQ(ObjectWriter().Finish(), "{}");
}

// The fields left unset still appear as empty strings. "name" and "lv" keep their defaults, and
// "domain_state" is the bare literal false.
TEST(JsonTest, RecordHasEveryMemberInOrder) {
  QuilletData r;
  r.CreatedTime = "2024-03-05 14:07:09";
  r.Hostname = "host";
  r.IP = "10.0.0.7";
  r.Message = "m";
  r.UserName = "alice";
  r.Mac = "02:42:ac:11:00:02";
  EXPECT_EQ(EncodeQuilletData(r),
            R"({"time":"2024-03-05 14:07:09","hostname":"host","ip":"10.0.0.7",)"
            R"("name":"SensitiveDiscovery","lv":"debug","message":"m","user_name":"alice",)"
            R"("user_full_name":"","user_enabled_status":"","user_zirn_unique_id":"",)"
            R"("user_employed":"","user_employed_time":"","user_area_name":"",)"
            R"("user_origin":"","user_tel":"","user_job_id":"","user_email":"",)"
            R"("user_area_id":"","user_group_name":"","user_group_id":"","host_name":"",)"
            R"("sri":"","basic_data_ip":"","operate_system":"","kernel":"","environment":"",)"
            R"("talvex_client_version":"","mac":"02:42:ac:11:00:02","host_area_name":"",)"
            R"("host_serial_no":"","host_zirn_registry_status":"","local_user_status":"",)"
            R"("host_enabled_status":"","host_area":"","host_area_id":"","devsn":"",)"
            R"("host_group_name":"","host_group_id":"","talvex_agent_version":"",)"
            R"("pavo_version":"","zirn_client_version":"","zirn_daemon_version":"",)"
            R"("domain_state":false})");
}

}  // namespace
}  // namespace sarvo::policyresponse::json
