// A small JSON writer for the incident record: compact objects of string and flag members,
// in the order they are added.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_JSON_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_JSON_H_

#include <string>
#include <string_view>

namespace sarvo::policyresponse::json {

// Appends text as a JSON string, quotes included: \" \\ \n \r \t; other bytes below 0x20 as
// \u00xx; "<", ">", "&", U+2028 and U+2029 as \u003c \u003e \u0026 \u2028 \u2029 (safe inside
// HTML); each byte that does not begin valid UTF-8 as U+FFFD. Everything else as it is.
void AppendString(std::string& out, std::string_view text);

// Builds one compact object: {"k1":"v1","k2":false}.
class ObjectWriter {
 public:
  ObjectWriter() : out_("{") {}
  ObjectWriter& Add(std::string_view key, std::string_view value);
  ObjectWriter& AddFlag(std::string_view key, bool value);
  // The object so far with its closing brace.
  std::string Finish() const { return out_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string out_;
};

}  // namespace sarvo::policyresponse::json

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_JSON_H_
