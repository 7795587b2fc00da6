#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"

#include <thread>

#include <gtest/gtest.h>

namespace sarvo::extractor_interface {
namespace {

TEST(ReadRecordTest, NotesReachTheOpenRecordOfTheThreadOnly) {
  NoteUnreadPart();  // no record open: nothing to note, nothing breaks
  ScopedReadRecord file;
  EXPECT_TRUE(file.whole());
  std::thread([] { NoteUnreadPart(); }).join();
  EXPECT_TRUE(file.whole());
  {
    ScopedReadRecord member;
    NoteUnreadPart();
    EXPECT_FALSE(member.whole());
    EXPECT_TRUE(file.whole());
  }
  EXPECT_FALSE(file.whole());
  EXPECT_EQ(file.unread(), 1);
  NoteUnreadPart();
  EXPECT_EQ(file.unread(), 2);
}

}  // namespace
}  // namespace sarvo::extractor_interface
