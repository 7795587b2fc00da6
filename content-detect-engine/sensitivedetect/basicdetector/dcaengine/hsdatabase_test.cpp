// The database holder: leases give their scratch space back (also when the scan throws), scans
// held at once get scratch spaces of their own, and a holder without a prototype leases nothing.
#include "content-detect-engine/sensitivedetect/basicdetector/dcaengine/hsdatabase.h"

#include <gtest/gtest.h>
#include <hs/hs.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sarvo::dcaengine {
namespace {

// A holder of a one-pattern database with its prototype allocated.
void Prepare(HsDatabase& hs) {
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  ASSERT_EQ(hs_compile("abc", 0, HS_MODE_BLOCK, nullptr, &db, &err), HS_SUCCESS);
  hs.Adopt(db);
  ASSERT_EQ(hs.AllocateScratch(), HS_SUCCESS);
  ASSERT_TRUE(hs.ok());
}

int CountMatches(const HsDatabase& hs, const HsDatabase::Lease& scratch, const std::string& text) {
  int n = 0;
  const hs_error_t r = hs_scan(
      hs.database(), text.data(), static_cast<unsigned>(text.size()), 0, scratch.get(),
      [](unsigned, unsigned long long, unsigned long long, unsigned, void* c) {
        ++*static_cast<int*>(c);
        return 0;
      },
      &n);
  EXPECT_EQ(r, HS_SUCCESS);
  return n;
}

TEST(HsDatabase, EndedLeasesAreTakenAgainAndHeldOnesAreApart) {
  HsDatabase hs;
  Prepare(hs);
  hs_scratch* first = nullptr;
  {
    const HsDatabase::Lease a = hs.Acquire();
    ASSERT_TRUE(a);
    EXPECT_NE(a.get(), hs.prototype());
    EXPECT_EQ(CountMatches(hs, a, "abc abc"), 2);
    first = a.get();
  }
  std::set<hs_scratch*> held_at_once;
  {
    const HsDatabase::Lease a = hs.Acquire();
    const HsDatabase::Lease b = hs.Acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.get(), first);  // given back, so taken again instead of a new clone
    EXPECT_NE(b.get(), a.get());
    held_at_once = {a.get(), b.get()};
  }
  // Both came back: two leases at once take those two again.
  const HsDatabase::Lease a = hs.Acquire();
  const HsDatabase::Lease b = hs.Acquire();
  EXPECT_EQ((std::set<hs_scratch*>{a.get(), b.get()}), held_at_once);
}

TEST(HsDatabase, ALeaseEndedByAThrowGivesItsScratchBack) {
  HsDatabase hs;
  Prepare(hs);
  hs_scratch* leased = nullptr;
  try {
    const HsDatabase::Lease a = hs.Acquire();
    leased = a.get();
    throw std::runtime_error("scan failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_NE(leased, nullptr);
  const HsDatabase::Lease again = hs.Acquire();
  EXPECT_EQ(again.get(), leased);
}

TEST(HsDatabase, ConcurrentScansMakeNoMoreClonesThanThreads) {
  HsDatabase hs;
  Prepare(hs);
  constexpr int kThreads = 4;
  std::vector<std::set<hs_scratch*>> seen(kThreads);
  std::vector<int> matches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        const HsDatabase::Lease s = hs.Acquire();
        seen[t].insert(s.get());
        matches[t] += CountMatches(hs, s, "xx abc yy abc");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<hs_scratch*> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(matches[t], 400) << t;
    all.insert(seen[t].begin(), seen[t].end());
  }
  EXPECT_EQ(all.count(nullptr), 0u);
  EXPECT_LE(all.size(), static_cast<size_t>(kThreads));
}

TEST(HsDatabase, WithoutAPrototypeEveryLeaseIsEmpty) {
  HsDatabase none;
  EXPECT_FALSE(none.ok());
  EXPECT_FALSE(none.Acquire());
  EXPECT_NE(none.AllocateScratch(), HS_SUCCESS);  // no database to allocate for
  EXPECT_FALSE(none.ok());
  EXPECT_FALSE(none.Acquire());
  // A database whose prototype was never allocated cannot scan either.
  HsDatabase unallocated;
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  ASSERT_EQ(hs_compile("abc", 0, HS_MODE_BLOCK, nullptr, &db, &err), HS_SUCCESS);
  unallocated.Adopt(db);
  EXPECT_FALSE(unallocated.ok());
  EXPECT_FALSE(unallocated.Acquire());
}

}  // namespace
}  // namespace sarvo::dcaengine
