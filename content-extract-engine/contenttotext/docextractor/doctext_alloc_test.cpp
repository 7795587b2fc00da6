// What the plain-text extractor allocates: a small text costs buffers of its own size, never
// the full blocks that a large text needs; a text that grows while it is read is still read
// to its end in full-size chunks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "tests/testing/allochooks.h"

namespace sarvo::docextractor {
namespace {

namespace fs = std::filesystem;
using extract_test::LogCapture;
using extract_test::Recorder;

constexpr size_t kMiB = 1024 * 1024;
const std::string kType = "text/plain; charset=utf-8";

using sarvo::testing::LargestAllocation;

class DocTextAllocTest : public extract_test::FilesTest {
 protected:
  DocTextAllocTest() : FilesTest("sarvo-doctext-alloc-") {}
};

TEST_F(DocTextAllocTest, SmallTextsGetBuffersOfTheirOwnSize) {
  if (!sarvo::testing::AllocationHooksActive())
    GTEST_SKIP() << "allocations are not counted under the sanitizers";
  const DocText x;
  const Context ctx;
  for (const size_t size : {size_t{1}, size_t{1000}, size_t{4096}, size_t{60000}}) {
    std::string content(size, 'a');
    content.back() = '\n';
    const std::string path = Write("small.txt", content);
    Recorder file_rec, sfile_rec, buf_rec, sbuf_rec;
    LogCapture logs;
    size_t file_largest = 0, sfile_largest = 0, buf_largest = 0, sbuf_largest = 0;
    {
      const LargestAllocation count;
      x.GetTextFromFileWithCallback(path, static_cast<int64_t>(size), kType, 1, file_rec.Bytes(),
                                    ctx);
      file_largest = count.bytes();
    }
    {
      const LargestAllocation count;
      x.GetStringTextFromFileWithCallback(path, static_cast<int64_t>(size), kType, 1,
                                          sfile_rec.Strings(), ctx);
      sfile_largest = count.bytes();
    }
    {
      const LargestAllocation count;
      x.GetTextFromBufferWithCallback(path, content, static_cast<int64_t>(size), kType, 1,
                                      buf_rec.Bytes(), ctx);
      buf_largest = count.bytes();
    }
    {
      const LargestAllocation count;
      x.GetStringTextFromBufferWithCallback(path, content, static_cast<int64_t>(size), kType, 1,
                                            sbuf_rec.Strings(), ctx);
      sbuf_largest = count.bytes();
    }
    // The text itself (recorded by the handler) and small bookkeeping; no 1 MiB block.
    const size_t bound = size + 16 * 1024;
    EXPECT_LE(file_largest, bound) << size;
    EXPECT_LE(sfile_largest, bound) << size;
    EXPECT_LE(buf_largest, bound) << size;
    EXPECT_LE(sbuf_largest, bound) << size;
    for (const Recorder* r : {&file_rec, &sfile_rec, &buf_rec, &sbuf_rec}) {
      ASSERT_EQ(r->deliveries.size(), 1u) << size;
      EXPECT_EQ(r->deliveries[0].text, content) << size;
    }
  }
}

TEST_F(DocTextAllocTest, ATextThatGrowsWhileReadIsReadToItsEnd) {
  const std::string head = "first line\n";
  const std::string path = Write("growing.txt", head);
  std::string added;
  for (int i = 0; added.size() < 3 * kMiB; ++i) added += "line " + std::to_string(i) + "\n";
  std::vector<std::string> chunks;
  const OnTextDetectHandler grow = [&](const std::string&, int64_t, const std::string&,
                                       std::string_view text, int64_t, const Context&) {
    if (chunks.empty()) std::ofstream(path, std::ios::binary | std::ios::app) << added;
    chunks.emplace_back(text);
    return extractor_interface::HandlerResult{0, std::nullopt};
  };
  LogCapture logs;
  const auto r = DocText().GetTextFromFileWithCallback(path, static_cast<int64_t>(head.size()),
                                                       kType, 1, grow, Context());
  EXPECT_EQ(r.result, 0);
  std::string joined;
  for (const std::string& c : chunks) joined += c;
  EXPECT_EQ(joined, head + added);
  // The first chunk is the file as it was opened; the added text comes in blocks of about
  // 1 MiB, never line by line.
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], head);
  EXPECT_LE(chunks.size(), 6u);
}

}  // namespace
}  // namespace sarvo::docextractor
