// The read record when memory runs out while a part left unread is told.
#include <gtest/gtest.h>

#include <string>

#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "tests/testing/allochooks.h"

namespace sarvo::extractor_interface {
namespace {

// A reason that cannot be held is memory that ran out during the read: the file's outcome is
// out of memory, never the partial read that was being told.
TEST(ReadRecordAllocTest, AReasonThatCannotBeHeldIsAMemoryFault) {
  if (!testing::AllocationHooksActive()) GTEST_SKIP() << "no allocation hooks";
  const std::string reason(4096, 'r');
  ScopedReadRecord record;
  {
    const testing::AllocationsFail fail(1024);
    Note(ReadOutcome::kPartial, reason);
  }
  EXPECT_EQ(record.outcome(), ReadOutcome::kOutOfMemory);
  EXPECT_FALSE(record.whole());
}

}  // namespace
}  // namespace sarvo::extractor_interface
