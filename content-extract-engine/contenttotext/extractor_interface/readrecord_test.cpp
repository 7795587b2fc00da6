#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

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

// The worst outcome noted in a file's read stands for the file, with its reason, also when it
// was noted inside a member's record; a lesser one noted later changes nothing.
TEST(ReadRecordTest, TheWorstOutcomeWinsWithItsReason) {
  struct Case {
    const char* name;
    std::vector<std::pair<ReadOutcome, const char*>> notes;  // the last one in a member
    ReadOutcome outcome;
    const char* reason;
  } cases[] = {
      {"nothing", {}, ReadOutcome::kWhole, ""},
      {"partial", {{ReadOutcome::kPartial, ""}}, ReadOutcome::kPartial, ""},
      {"failed after partial",
       {{ReadOutcome::kPartial, "cut"}, {ReadOutcome::kFailed, "bad member"}},
       ReadOutcome::kFailed,
       "bad member"},
      {"memory in a member",
       {{ReadOutcome::kFailed, "bad member"}, {ReadOutcome::kOutOfMemory, "signal: killed"}},
       ReadOutcome::kOutOfMemory,
       "signal: killed"},
      {"partial after memory",
       {{ReadOutcome::kOutOfMemory, "no room"}, {ReadOutcome::kPartial, "cut"}},
       ReadOutcome::kOutOfMemory,
       "no room"},
  };
  for (const Case& c : cases) {
    ScopedReadRecord file;
    for (size_t i = 0; i < c.notes.size(); ++i) {
      if (i + 1 < c.notes.size()) {
        Note(c.notes[i].first, c.notes[i].second);
        continue;
      }
      ScopedReadRecord member;
      Note(c.notes[i].first, c.notes[i].second);
    }
    EXPECT_EQ(file.outcome(), c.outcome) << c.name;
    EXPECT_EQ(file.reason(), c.reason) << c.name;
    EXPECT_EQ(file.whole(), c.notes.empty()) << c.name;
    EXPECT_EQ(file.out_of_memory(), c.outcome == ReadOutcome::kOutOfMemory) << c.name;
    EXPECT_EQ(file.unread(), static_cast<int64_t>(c.notes.size())) << c.name;
  }
}

}  // namespace
}  // namespace sarvo::extractor_interface
