// A text gathered piece by piece that is held about once at its largest.
#ifndef SARVO_UTILS_UTILFUNC_GROWINGTEXT_H_
#define SARVO_UTILS_UTILFUNC_GROWINGTEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::utilfunc {

// A string that doubles as it grows holds the old and the new copy side by side at every
// doubling, and room it never fills after the last: a text of hundreds of MiB built that way
// briefly costs twice its size. Up to kHeadSize the text goes into a string as usual (most
// texts are small); beyond it, into blocks mapped straight from the system, which Take copies
// into one string of the exact size, each block given back as soon as it is copied. At its
// largest the text is then held once and one block. Memory that runs out throws
// std::bad_alloc.
class GrowingText {
 public:
  GrowingText() = default;
  GrowingText(GrowingText&& other) noexcept;
  GrowingText& operator=(GrowingText&& other) noexcept;
  GrowingText(const GrowingText&) = delete;
  GrowingText& operator=(const GrowingText&) = delete;
  ~GrowingText() { Release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(std::string_view piece);
  void Append(char c) { Append(std::string_view(&c, 1)); }

  // The last byte. REQUIRES: !empty().
  char back() const;
  // Replaces the last byte with `c`. REQUIRES: !empty().
  void ReplaceBack(char c);

  // The whole text as one string; the gatherer is left empty.
  std::string Take();

  static constexpr size_t kHeadSize = 4 * 1024 * 1024;
  static constexpr size_t kBlockSize = 8 * 1024 * 1024;

 private:
  struct Block {
    char* data = nullptr;
    size_t used = 0;
  };

  void NewBlock();
  void Release();

  std::string head_;
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_GROWINGTEXT_H_
