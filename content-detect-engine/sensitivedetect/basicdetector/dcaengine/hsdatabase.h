// One compiled Hyperscan database together with the scratch spaces that its scans use.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DCAENGINE_HSDATABASE_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DCAENGINE_HSDATABASE_H_

#include <cstddef>
#include <mutex>
#include <vector>

struct hs_database;
struct hs_scratch;

namespace sarvo::dcaengine {

// Owns a block-mode database, the scratch space allocated for it (the prototype) and a pool of
// clones of that prototype. Each scan leases a clone of its own, so scans on several threads
// share the database; the lease gives its clone back to the pool when it ends, whether the
// scan returns or throws. At most as many clones are made as scans ever ran at once.
class HsDatabase {
 public:
  // A scratch space held by one scan until the lease ends. Empty when none could be had.
  class Lease {
   public:
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    hs_scratch* get() const { return scratch_; }
    explicit operator bool() const { return scratch_ != nullptr; }

   private:
    friend class HsDatabase;
    Lease(const HsDatabase* owner, hs_scratch* scratch) : owner_(owner), scratch_(scratch) {}
    const HsDatabase* owner_;
    hs_scratch* scratch_;
  };

  HsDatabase() = default;
  // REQUIRES: no lease of this database is still held.
  ~HsDatabase();
  HsDatabase(const HsDatabase&) = delete;
  HsDatabase& operator=(const HsDatabase&) = delete;

  // Takes ownership of db (may be null), freeing what this held before.
  // REQUIRES: no lease of this database is still held.
  void Adopt(hs_database* db) noexcept;
  // Allocates the prototype scratch space for the database taken by Adopt. Returns the
  // library's error code (HS_SUCCESS when allocated); on failure there is no prototype and
  // every lease is empty.
  int AllocateScratch();

  // Whether a database and its prototype are both here, so that scans can run.
  bool ok() const { return database_ != nullptr && prototype_ != nullptr; }
  hs_database* database() const { return database_; }
  // The prototype (null before AllocateScratch succeeds); only for reporting its size.
  hs_scratch* prototype() const { return prototype_; }

  // A scratch space for one scan: one given back by an earlier lease, else a new clone of the
  // prototype. Empty when there is no prototype or cloning fails. Thread-safe.
  Lease Acquire() const;

 private:
  // Frees the database, the prototype and the pooled clones.
  void Clear() noexcept;
  // Puts a leased scratch space back; never allocates (Acquire reserved the room).
  void Release(hs_scratch* scratch) const noexcept;

  hs_database* database_ = nullptr;
  hs_scratch* prototype_ = nullptr;
  mutable std::mutex mu_;
  mutable std::vector<hs_scratch*> pool_;  // capacity stays at least made_
  mutable size_t made_ = 0;                // clones made so far, leased or in the pool
};

}  // namespace sarvo::dcaengine

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DCAENGINE_HSDATABASE_H_
