// The Hyperscan database holder and its scratch pool.
#include "content-detect-engine/sensitivedetect/basicdetector/dcaengine/hsdatabase.h"

#include <hs/hs.h>

namespace sarvo::dcaengine {

// Only a non-empty lease has a scratch space to give back.
HsDatabase::Lease::~Lease() {
  if (scratch_ != nullptr) owner_->Release(scratch_);
}

HsDatabase::~HsDatabase() { Clear(); }

void HsDatabase::Clear() noexcept {
  // Only pooled clones are freed here. A leased clone would be missed, which is why no lease may
  // still be held.
  for (hs_scratch_t* s : pool_) hs_free_scratch(s);
  pool_.clear();
  made_ = 0;
  if (prototype_ != nullptr) hs_free_scratch(prototype_);
  prototype_ = nullptr;
  if (database_ != nullptr) hs_free_database(database_);
  database_ = nullptr;
}

void HsDatabase::Adopt(hs_database* db) noexcept {
  // Freeing first drops scratch spaces made for the previous database before the new one is kept.
  Clear();
  database_ = db;
}

int HsDatabase::AllocateScratch() {
  hs_scratch_t* scratch = nullptr;
  const hs_error_t r = hs_alloc_scratch(database_, &scratch);
  if (r != HS_SUCCESS) return r;
  prototype_ = scratch;
  return HS_SUCCESS;
}

HsDatabase::Lease HsDatabase::Acquire() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pool_.empty()) {
    hs_scratch_t* s = pool_.back();
    pool_.pop_back();
    return Lease(this, s);
  }
  // Without a prototype there is nothing to clone, so the lease is empty.
  if (prototype_ == nullptr) return Lease(this, nullptr);
  // Room for every clone to come back, made before the clone exists: giving one back then
  // cannot fail.
  pool_.reserve(made_ + 1);
  hs_scratch_t* s = nullptr;
  if (hs_clone_scratch(prototype_, &s) != HS_SUCCESS) return Lease(this, nullptr);
  // Counted only after a successful clone, so the capacity reserved above always covers every
  // clone made.
  ++made_;
  return Lease(this, s);
}

void HsDatabase::Release(hs_scratch* scratch) const noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  // The push fits the capacity reserved in Acquire, so it cannot allocate inside this noexcept
  // call.
  pool_.push_back(scratch);
}

}  // namespace sarvo::dcaengine
