// Blocks mapped from the system for a text that grows without doubling.
#include "utils/utilfunc/growingtext.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace sarvo::utilfunc {

// The source is left with no blocks and a size of 0, so its destructor unmaps nothing that this
// object now holds.
GrowingText::GrowingText(GrowingText&& other) noexcept
    : head_(std::move(other.head_)),
      blocks_(std::exchange(other.blocks_, {})),
      size_(std::exchange(other.size_, 0)) {}

GrowingText& GrowingText::operator=(GrowingText&& other) noexcept {
  if (this != &other) {
    // This object's own blocks are unmapped before they are overwritten. The self check keeps a
    // self-move from dropping the text.
    Release();
    head_ = std::move(other.head_);
    blocks_ = std::exchange(other.blocks_, {});
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void GrowingText::Append(std::string_view piece) {
  // Text stays in head_ only while there are no blocks and the total fits kHeadSize. Once a piece
  // would pass that limit, it and every later piece go into blocks, and head_ keeps what it
  // already had.
  if (blocks_.empty() && head_.size() + piece.size() <= kHeadSize) {
    head_.append(piece);
    size_ += piece.size();
    return;
  }
  while (!piece.empty()) {
    if (blocks_.empty() || blocks_.back().used == kBlockSize) NewBlock();
    Block& b = blocks_.back();
    // A piece is split across blocks. With 11 bytes of room left, a 20-byte piece fills the block,
    // and a new block takes the other 9.
    const size_t take = std::min(piece.size(), kBlockSize - b.used);
    std::memcpy(b.data + b.used, piece.data(), take);
    b.used += take;
    size_ += take;
    piece.remove_prefix(take);
  }
}

char GrowingText::back() const {
  return blocks_.empty() ? head_.back() : blocks_.back().data[blocks_.back().used - 1];
}

void GrowingText::ReplaceBack(char c) {
  if (blocks_.empty()) {
    head_.back() = c;
  } else {
    blocks_.back().data[blocks_.back().used - 1] = c;
  }
}

std::string GrowingText::Take() {
  if (blocks_.empty()) {
    size_ = 0;
    return std::move(head_);
  }
  std::string out;
  out.reserve(size_);  // pages are touched only as they are written
  out.append(head_);
  // Swapping with an empty string frees head_'s buffer now, where clear() would keep its capacity.
  std::string().swap(head_);
  for (Block& b : blocks_) {
    out.append(b.data, b.used);
    ::munmap(b.data, kBlockSize);
    // A null data marks the block as given back, so Release never unmaps it a second time.
    b.data = nullptr;
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

void GrowingText::NewBlock() {
  // Room for the block's entry first, so that a mapped block is never lost.
  if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 8);
  // The anonymous private mapping starts zero-filled and is backed by no file. A failure is
  // reported as std::bad_alloc, the same as other allocation failures.
  void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  blocks_.push_back({static_cast<char*>(p), 0});
}

// Both the destructor and move assignment use this.
void GrowingText::Release() {
  for (Block& b : blocks_) {
    if (b.data != nullptr) ::munmap(b.data, kBlockSize);
  }
  blocks_.clear();
  head_.clear();
  size_ = 0;
}

}  // namespace sarvo::utilfunc
