// UnknownType: every operation warns, calls no handler and yields nothing.
#include "content-extract-engine/contenttotext/extractor_interface/extractor_interface.h"

#include <gtest/gtest.h>

#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"

namespace sarvo::extractor_interface {
namespace {

using extract_test::LogCapture;
using extract_test::Recorder;

// Each operation is called through a base-class reference, so the calls go through virtual
// dispatch, the way the scan makes them.
TEST(UnknownTypeTest, EveryOperationWarnsAndYieldsNothing) {
  const TextExtractor& x = UnknownType::Instance();
  const std::string path = "/scan/a b.bin";
  const std::string type = "application/octet-stream";
  Recorder rec;
  const int marker = 0;
  // ctx holds a pointer to a local int. Any non-empty value would do, because UnknownType never
  // hands it to a handler.
  const Context ctx = &marker;

  struct Case {
    const char* name;
    std::function<CallbackResult()> run;
  };
  // plain turns a TextResult into a CallbackResult with result 0, so one loop can check all eight
  // operations in the same way.
  auto plain = [](TextResult r) { return CallbackResult{0, r.text, r.elapsed}; };
  const Case cases[] = {
      {"GetTextFromFile", [&] { return plain(x.GetTextFromFile(path, 9, type, 1)); }},
      {"GetStringTextFromFile", [&] { return plain(x.GetStringTextFromFile(path, 9, type, 1)); }},
      {"GetTextFromFileWithCallback",
       [&] { return x.GetTextFromFileWithCallback(path, 9, type, 1, rec.Bytes(), ctx); }},
      {"GetStringTextFromFileWithCallback",
       [&] { return x.GetStringTextFromFileWithCallback(path, 9, type, 1, rec.Strings(), ctx); }},
      {"GetTextFromBuffer", [&] { return plain(x.GetTextFromBuffer(path, "data", 4, type, 1)); }},
      {"GetStringTextFromBuffer",
       [&] { return plain(x.GetStringTextFromBuffer(path, "data", 4, type, 1)); }},
      {"GetTextFromBufferWithCallback",
       [&] { return x.GetTextFromBufferWithCallback(path, "data", 4, type, 1, rec.Bytes(), ctx); }},
      {"GetStringTextFromBufferWithCallback",
       [&] {
         return x.GetStringTextFromBufferWithCallback(path, "data", 4, type, 1, rec.Strings(), ctx);
       }},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh capture, so the warning count is exactly one per operation and does
    // not add up over the loop.
    LogCapture logs;
    const CallbackResult r = c.run();
    EXPECT_EQ(r.result, 0) << c.name;
    EXPECT_EQ(r.text, "") << c.name;
    EXPECT_EQ(r.elapsed, "") << c.name;
    const std::string& text = logs.Text();
    EXPECT_EQ(logs.Count("level=warning"), 1) << c.name << text;
    // Every operation names the scanned file: the buffer ones too, as an archive member's
    // content arrives with the archive's path.
    EXPECT_NE(text.find("msg=\"/scan/a b.bin 未知文档忽略\""), std::string::npos) << c.name << text;
  }
  // One recorder serves every callback case, so an empty delivery list after the loop shows that
  // none of the four callback operations called a handler.
  EXPECT_TRUE(rec.deliveries.empty());
}

}  // namespace
}  // namespace sarvo::extractor_interface
