// CheckSevenZipHeader: the 7z header walked as libarchive reads it, with every count held to
// the bytes that remain for its entries.
#include "content-extract-engine/contenttotext/compressextractor/sevenzheader.h"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utils/utilfunc/limits.h"

namespace sarvo::compressextractor::detail {

bool FdBytes::ReadAt(uint64_t offset, char* dst, size_t n) const {
  while (n > 0) {
    const ssize_t got = pread(fd_, dst, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool MemoryBytes::ReadAt(uint64_t offset, char* dst, size_t n) const {
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  std::memcpy(dst, bytes_.data() + offset, n);
  return true;
}

namespace {

// Property ids of the 7z header.
enum : uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kAttributes = 0x15,
  kEncodedHeader = 0x17,
  kDummy = 0x19,
};

constexpr uint64_t kCopyCoder = 0x00;
constexpr uint64_t kLzmaCoder = 0x030101;
constexpr uint64_t kDeflateCoder = 0x040108;
constexpr uint64_t kLzma2Coder = 0x21;
constexpr uint64_t kPpmdCoder = 0x030401;
constexpr uint64_t kBzip2Coder = 0x040202;
constexpr uint64_t kBcj2Coder = 0x0303011B;
// The coders of encryption carry this in the bits above their last two bytes.
constexpr uint64_t kCryptoCoderFamily = 0x06F1;
constexpr char kSignature[] = "7z\xBC\xAF\x27\x1C";
constexpr size_t kSignatureHeaderSize = 32;
// libarchive refuses any count above this itself, before it allocates for it.
constexpr uint64_t kLibraryCountLimit = 100000000;
constexpr size_t kBufferSize = 64 * 1024;

// The walk's verdicts, thrown from inside the walk and caught at its entry.
struct Refused {
  std::string reason;
};
struct Unjudged {};

[[noreturn]] void Refuse(std::string reason) { throw Refused{std::move(reason)}; }
[[noreturn]] void LeaveToLibrary() { throw Unjudged{}; }

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32; }

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Header bytes pulled in order; 0 at their end.
class Source {
 public:
  virtual ~Source() = default;
  virtual size_t Pull(char* dst, size_t n) = 0;
};

// A range of the archive as it is stored.
class StoredRange final : public Source {
 public:
  StoredRange(const ArchiveBytes& bytes, uint64_t offset, uint64_t length)
      : bytes_(bytes), offset_(offset), left_(length) {}
  size_t Pull(char* dst, size_t n) override {
    n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    if (n == 0 || !bytes_.ReadAt(offset_, dst, n)) return 0;
    offset_ += n;
    left_ -= n;
    return n;
  }

 private:
  const ArchiveBytes& bytes_;
  uint64_t offset_;
  uint64_t left_;
};

// A stored range decoded by LZMA or LZMA2 with the coder's properties. The dictionary is held
// to the decoded size, which is all that the data can refer back to.
class LzmaRange final : public Source {
 public:
  LzmaRange(const ArchiveBytes& bytes, uint64_t offset, uint64_t length, uint64_t codec,
            const std::vector<uint8_t>& props, uint64_t decoded)
      : packed_(bytes, offset, length), in_(kBufferSize) {
    lzma_filter filters[2] = {};
    filters[0].id = codec == kLzma2Coder ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1;
    filters[1].id = LZMA_VLI_UNKNOWN;
    if (lzma_properties_decode(&filters[0], nullptr, props.data(), props.size()) != LZMA_OK) {
      LeaveToLibrary();
    }
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    const uint64_t needed = std::max<uint64_t>(decoded, LZMA_DICT_SIZE_MIN);
    if (options->dict_size > needed) options->dict_size = static_cast<uint32_t>(needed);
    const lzma_ret r = lzma_raw_decoder(&stream_, filters);
    std::free(filters[0].options);
    if (r != LZMA_OK) {
      lzma_end(&stream_);
      LeaveToLibrary();
    }
  }
  ~LzmaRange() override { lzma_end(&stream_); }
  LzmaRange(const LzmaRange&) = delete;
  LzmaRange& operator=(const LzmaRange&) = delete;

  size_t Pull(char* dst, size_t n) override {
    stream_.next_out = reinterpret_cast<uint8_t*>(dst);
    stream_.avail_out = n;
    for (;;) {
      if (stream_.avail_in == 0 && !input_done_) {
        const size_t got = packed_.Pull(in_.data(), in_.size());
        if (got == 0) input_done_ = true;
        stream_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
        stream_.avail_in = got;
      }
      const lzma_ret r = lzma_code(&stream_, LZMA_RUN);
      const size_t produced = n - stream_.avail_out;
      if (produced > 0) return produced;
      if (r == LZMA_STREAM_END || r == LZMA_BUF_ERROR) return 0;
      if (r != LZMA_OK) Refuse("its header does not decode");
      if (stream_.avail_in == 0 && input_done_) return 0;
    }
  }

 private:
  StoredRange packed_;
  std::vector<char> in_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool input_done_ = false;
};

// A stored range inflated as raw Deflate data.
class DeflateRange final : public Source {
 public:
  DeflateRange(const ArchiveBytes& bytes, uint64_t offset, uint64_t length)
      : packed_(bytes, offset, length), in_(kBufferSize) {
    if (inflateInit2(&stream_, -15) != Z_OK) LeaveToLibrary();
  }
  ~DeflateRange() override { inflateEnd(&stream_); }
  DeflateRange(const DeflateRange&) = delete;
  DeflateRange& operator=(const DeflateRange&) = delete;

  size_t Pull(char* dst, size_t n) override {
    stream_.next_out = reinterpret_cast<Bytef*>(dst);
    stream_.avail_out = static_cast<uInt>(n);
    for (;;) {
      if (stream_.avail_in == 0 && !input_done_) {
        const size_t got = packed_.Pull(in_.data(), in_.size());
        if (got == 0) input_done_ = true;
        stream_.next_in = reinterpret_cast<Bytef*>(in_.data());
        stream_.avail_in = static_cast<uInt>(got);
      }
      const int r = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = n - stream_.avail_out;
      if (produced > 0) return produced;
      if (r == Z_STREAM_END || r == Z_BUF_ERROR) return 0;
      if (r != Z_OK) Refuse("its header does not decode");
      if (stream_.avail_in == 0 && input_done_) return 0;
    }
  }

 private:
  StoredRange packed_;
  std::vector<char> in_;
  z_stream stream_{};
  bool input_done_ = false;
};

// A stored range decoded as bzip2 data. The decoder's memory is set by the stream's block
// size, at most a few MiB.
class Bzip2Range final : public Source {
 public:
  Bzip2Range(const ArchiveBytes& bytes, uint64_t offset, uint64_t length)
      : packed_(bytes, offset, length), in_(kBufferSize) {
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) LeaveToLibrary();
  }
  ~Bzip2Range() override { BZ2_bzDecompressEnd(&stream_); }
  Bzip2Range(const Bzip2Range&) = delete;
  Bzip2Range& operator=(const Bzip2Range&) = delete;

  size_t Pull(char* dst, size_t n) override {
    if (ended_) return 0;
    n = std::min<size_t>(n, UINT_MAX);
    stream_.next_out = dst;
    stream_.avail_out = static_cast<unsigned>(n);
    for (;;) {
      if (stream_.avail_in == 0 && !input_done_) {
        const size_t got = packed_.Pull(in_.data(), in_.size());
        if (got == 0) input_done_ = true;
        stream_.next_in = in_.data();
        stream_.avail_in = static_cast<unsigned>(got);
      }
      const int r = BZ2_bzDecompress(&stream_);
      const size_t produced = n - stream_.avail_out;
      if (r == BZ_STREAM_END) ended_ = true;
      if (produced > 0) return produced;
      if (r == BZ_STREAM_END) return 0;
      if (r != BZ_OK) Refuse("its header does not decode");
      if (stream_.avail_in == 0 && input_done_) return 0;
    }
  }

 private:
  StoredRange packed_;
  std::vector<char> in_;
  bz_stream stream_{};
  bool input_done_ = false;
  bool ended_ = false;
};

// Reads the header's fields from a source of `length` bytes, never past them, with the
// CRC-32 of the bytes consumed so far.
class Cursor {
 public:
  Cursor(Source& source, uint64_t length) : source_(source), left_(length), buffer_(kBufferSize) {}

  // The header bytes not yet consumed.
  uint64_t Remaining() const { return left_ + (end_ - pos_); }

  uint8_t Byte() {
    if (pos_ == end_) Fill();
    return static_cast<uint8_t>(buffer_[pos_++]);
  }

  // A 7z number: the leading one bits of the first byte count the bytes that follow.
  uint64_t Number() {
    const uint8_t first = Byte();
    uint64_t value = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        value += static_cast<uint64_t>(first & (mask - 1)) << (8 * i);
        break;
      }
      value |= static_cast<uint64_t>(Byte()) << (8 * i);
      mask >>= 1;
    }
    return value;
  }

  uint32_t Word32() {
    uint8_t b[4];
    for (auto& x : b) x = Byte();
    return Le32(b);
  }

  void Skip(uint64_t n) {
    if (n > Remaining()) Refuse("its header ends inside a field");
    while (n > 0) {
      if (pos_ == end_) Fill();
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
      pos_ += step;
      n -= step;
    }
  }

  // Reads `n` bits, one byte for each eight as libarchive does, and counts the set ones;
  // `each` sees every bit in order.
  template <typename Each>
  uint64_t Bits(uint64_t n, Each&& each) {
    if ((n + 7) / 8 > Remaining())
      Refuse(fmt::format("{} flags in {} header bytes", n, Remaining()));
    uint64_t set = 0;
    uint8_t byte = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (i % 8 == 0) byte = Byte();
      const bool bit = (byte & (0x80 >> (i % 8))) != 0;
      set += bit ? 1 : 0;
      each(i, bit);
    }
    return set;
  }
  uint64_t Bits(uint64_t n) {
    return Bits(n, [](uint64_t, bool) {});
  }

  uint32_t Crc() {
    TakeCrc();
    return crc_;
  }

 private:
  void TakeCrc() {
    if (pos_ > crc_from_) {
      crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(&buffer_[crc_from_]),
                                         static_cast<uInt>(pos_ - crc_from_)));
    }
    crc_from_ = pos_;
  }
  void Fill() {
    TakeCrc();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, buffer_.size()));
    const size_t got = want > 0 ? source_.Pull(buffer_.data(), want) : 0;
    if (got == 0) Refuse("its header ends before its fields");
    left_ -= got;
    pos_ = crc_from_ = 0;
    end_ = got;
  }

  Source& source_;
  uint64_t left_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t crc_from_ = 0;
  uint32_t crc_ = 0;
};

// What the walk keeps of one folder, small as a header can hold millions of them.
struct Folder {
  uint32_t coder_memory = 0;  // the largest dictionary or model memory its coders ask for
  uint32_t out_streams = 0;
  uint32_t unpack_streams = 1;
  bool digest_defined = false;
  // A BCJ2 folder of the form whose call and jump streams libarchive holds whole, each at its
  // recorded unpacked size: the first two unpacked streams.
  bool bcj2_held_whole = false;
};

// The single coder of a folder that the check can decode itself.
struct HeaderCoder {
  // One simple coder (Copy, LZMA, LZMA2, Deflate, BZip2) over one packed stream.
  bool decodable = false;
  bool encrypted = false;  // some coder encrypts: libarchive refuses it before it decodes
  uint64_t codec = 0;
  std::vector<uint8_t> props;
};

struct Streams {
  uint64_t pack_pos = 0;
  uint64_t pack_streams = 0;
  uint64_t first_pack_size = 0;
  std::vector<Folder> folders;
  HeaderCoder first_coder;
  uint64_t first_unpacked = 0;  // the first folder's largest unpacked stream
  uint32_t first_digest = 0;
  uint64_t unpack_streams = 0;
};

// Digest flags beyond this many are counted, not kept.
constexpr uint64_t kFolderRecordLimit = limits::kSevenZipFolderLimit;

// The memory that a coder's properties ask the decoder for.
uint64_t CoderMemory(uint64_t codec, const std::vector<uint8_t>& props) {
  if ((codec == kLzmaCoder || codec == kPpmdCoder) && props.size() >= 5) return Le32(&props[1]);
  if (codec == kLzma2Coder && !props.empty()) {
    const unsigned p = props[0];
    if (p > 40) return 0;  // the decoder refuses it without allocating
    if (p == 40) return UINT32_MAX;
    return uint64_t{2 | (p & 1)} << (p / 2 + 11);
  }
  return 0;
}

// A dictionary or model larger than sixteen times what its folder unpacks can never be filled;
// the member limit's worth is always allowed, as no encoder setting asks more of small data.
void CheckCoderMemory(uint64_t coder_memory, uint64_t unpacked) {
  const uint64_t allowed =
      std::max<uint64_t>(limits::kArchiveMemberLimit, SaturatingMul(unpacked, 16));
  if (coder_memory > allowed) {
    Refuse(fmt::format("a coder asks for {} bytes of memory for a folder of {} bytes", coder_memory,
                       unpacked));
  }
}

// Digests of `n` items: the defined flags (all, or one bit each), then four bytes per defined
// one. `each` sees (index, digest) of each defined item; with more items than the walk keeps
// records of, only their count is checked.
template <typename Each>
void WalkDigests(Cursor& c, uint64_t n, Each&& each) {
  if (n == 0) LeaveToLibrary();
  auto check = [&](uint64_t defined) {
    if (SaturatingMul(defined, 4) > c.Remaining()) {
      Refuse(fmt::format("{} checksums in {} header bytes", defined, c.Remaining()));
    }
  };
  if (c.Byte() != 0) {
    check(n);
    for (uint64_t i = 0; i < n; ++i) each(i, c.Word32());
    return;
  }
  if (n > kFolderRecordLimit) {
    const uint64_t set = c.Bits(n);
    check(set);
    c.Skip(set * 4);
    return;
  }
  std::vector<bool> defined;
  defined.reserve(n);
  check(c.Bits(n, [&](uint64_t, bool bit) { defined.push_back(bit); }));
  for (uint64_t i = 0; i < n; ++i) {
    if (defined[i]) each(i, c.Word32());
  }
}

void WalkPackInfo(Cursor& c, Streams& s) {
  s.pack_pos = c.Number();
  s.pack_streams = c.Number();
  if (s.pack_streams == 0 || s.pack_streams > kLibraryCountLimit) LeaveToLibrary();
  if (c.Byte() != kSize) LeaveToLibrary();
  // Each packed stream's size takes at least one byte.
  if (s.pack_streams > c.Remaining()) {
    Refuse(fmt::format("{} packed streams in {} header bytes", s.pack_streams, c.Remaining()));
  }
  for (uint64_t i = 0; i < s.pack_streams; ++i) {
    const uint64_t size = c.Number();
    if (i == 0) s.first_pack_size = size;
  }
  const uint8_t id = c.Byte();
  if (id == kEnd) return;
  // Releases of libarchive differ in the id they take for these digests.
  if (id != kCrc && id != kSize) LeaveToLibrary();
  WalkDigests(c, s.pack_streams, [](uint64_t, uint32_t) {});
  if (c.Byte() != kEnd) LeaveToLibrary();
}

uint64_t WalkFolder(Cursor& c, Folder& f, HeaderCoder* first) {
  const uint64_t coders = c.Number();
  if (coders == 0 || coders > 4) LeaveToLibrary();
  uint64_t in = 0;
  uint64_t out = 0;
  bool simple_single = coders == 1;
  bool encrypted = false;
  uint64_t single_codec = 0;
  std::vector<uint8_t> single_props;
  bool bcj2 = false;
  for (uint64_t i = 0; i < coders; ++i) {
    const uint8_t flags = c.Byte();
    if ((flags & 0x80) != 0) LeaveToLibrary();
    uint64_t codec = 0;
    for (int k = 0; k < (flags & 0x0F); ++k) codec = codec << 8 | c.Byte();
    uint64_t coder_in = 1;
    uint64_t coder_out = 1;
    if ((flags & 0x10) != 0) {
      coder_in = c.Number();
      coder_out = c.Number();
      if (coder_in > kLibraryCountLimit || coder_out > kLibraryCountLimit) LeaveToLibrary();
      simple_single = false;
    }
    std::vector<uint8_t> props;
    if ((flags & 0x20) != 0) {
      const uint64_t size = c.Number();
      if (size > c.Remaining()) Refuse("its header ends inside a coder's properties");
      for (uint64_t k = 0; k < size; ++k) {
        const uint8_t b = c.Byte();
        if (k < 5) props.push_back(b);
      }
      if (size > 5) simple_single = false;
    }
    f.coder_memory = static_cast<uint32_t>(std::max<uint64_t>(
        f.coder_memory, std::min<uint64_t>(CoderMemory(codec, props), UINT32_MAX)));
    if (codec >> 16 == kCryptoCoderFamily) encrypted = true;
    if (codec == kBcj2Coder) bcj2 = true;
    in += coder_in;
    out += coder_out;
    single_codec = codec;
    single_props = std::move(props);
  }
  if (out == 0 || in + 1 < out) LeaveToLibrary();
  const uint64_t pairs = out - 1;
  if (SaturatingMul(pairs, 2) > c.Remaining()) {
    Refuse(fmt::format("{} bound streams in {} header bytes", pairs, c.Remaining()));
  }
  for (uint64_t i = 0; i < pairs; ++i) {
    const uint64_t in_index = c.Number();
    const uint64_t out_index = c.Number();
    if (in_index > kLibraryCountLimit || out_index > kLibraryCountLimit) LeaveToLibrary();
    // 7zr's form: libarchive knows it by the first pair's input, whatever the others say.
    if (i == 0 && bcj2 && in_index == 5) f.bcj2_held_whole = true;
  }
  const uint64_t packed = in - pairs;
  if (packed > 1) {
    // libarchive sizes a table by this count before it reads the entries.
    if (packed > c.Remaining()) {
      Refuse(
          fmt::format("{} packed streams of a folder in {} header bytes", packed, c.Remaining()));
    }
    for (uint64_t i = 0; i < packed; ++i) {
      if (c.Number() > kLibraryCountLimit) LeaveToLibrary();
    }
  }
  // Each unpacked size takes a byte at least.
  if (out > c.Remaining()) {
    Refuse(fmt::format("{} unpacked sizes in {} header bytes", out, c.Remaining()));
  }
  f.out_streams = static_cast<uint32_t>(out);
  if (first != nullptr) {
    first->decodable =
        simple_single && packed == 1 &&
        (single_codec == kCopyCoder || single_codec == kLzmaCoder || single_codec == kLzma2Coder ||
         single_codec == kDeflateCoder || single_codec == kBzip2Coder);
    first->encrypted = encrypted;
    first->codec = single_codec;
    first->props = std::move(single_props);
  }
  return packed;
}

void WalkUnPackInfo(Cursor& c, Streams& s) {
  if (c.Byte() != kFolder) LeaveToLibrary();
  const uint64_t folders = c.Number();
  if (folders > kLibraryCountLimit) LeaveToLibrary();
  // Each folder takes at least two bytes of the coders list that follows.
  if (SaturatingMul(folders, 2) > c.Remaining()) {
    Refuse(fmt::format("{} folders in {} header bytes", folders, c.Remaining()));
  }
  const uint8_t external = c.Byte();
  if (external == 1) {
    c.Number();
    if (folders > 0) LeaveToLibrary();
  } else if (external != 0) {
    LeaveToLibrary();
  }
  if (folders > limits::kSevenZipFolderLimit) {
    Refuse(fmt::format("{} folders, more than {}", folders, limits::kSevenZipFolderLimit));
  }
  s.folders.resize(folders);
  uint64_t packed = 0;
  for (uint64_t i = 0; i < folders; ++i) {
    packed = SaturatingAdd(packed, WalkFolder(c, s.folders[i], i == 0 ? &s.first_coder : nullptr));
  }
  if (c.Byte() != kCodersUnPackSize) LeaveToLibrary();
  for (uint64_t i = 0; i < folders; ++i) {
    const Folder& f = s.folders[i];
    if (f.out_streams > c.Remaining()) {
      Refuse(fmt::format("{} unpacked sizes in {} header bytes", f.out_streams, c.Remaining()));
    }
    uint64_t unpacked = 0;
    uint64_t held = 0;
    for (uint64_t j = 0; j < f.out_streams; ++j) {
      const uint64_t size = c.Number();
      unpacked = std::max(unpacked, size);
      if (j < 2 && f.bcj2_held_whole) held = SaturatingAdd(held, size);
    }
    CheckCoderMemory(f.coder_memory, unpacked);
    // The streams that are held whole are held like a member read whole.
    if (held > limits::kArchiveMemberLimit) {
      Refuse(fmt::format("a BCJ2 coder's streams ask for {} bytes", held));
    }
    if (i == 0) s.first_unpacked = unpacked;
  }
  uint8_t id = c.Byte();
  if (id == kCrc) {
    WalkDigests(c, folders, [&](uint64_t i, uint32_t digest) {
      s.folders[i].digest_defined = true;
      if (i == 0) s.first_digest = digest;
    });
    id = c.Byte();
  }
  if (id != kEnd) LeaveToLibrary();
  if (packed > s.pack_streams) LeaveToLibrary();
}

void WalkSubStreamsInfo(Cursor& c, Streams& s) {
  uint8_t id = c.Byte();
  uint64_t total = s.folders.size();
  uint64_t filled = s.folders.size();
  if (id == kNumUnPackStream) {
    total = 0;
    filled = 0;
    for (Folder& f : s.folders) {
      const uint64_t n = c.Number();
      if (n > kLibraryCountLimit) LeaveToLibrary();
      f.unpack_streams = static_cast<uint32_t>(n);
      total += n;
      filled += n > 0 ? 1 : 0;
    }
    id = c.Byte();
  }
  // Every stream of a folder but its last has its size written, in a byte at least.
  if (total - filled > c.Remaining()) {
    Refuse(fmt::format("{} unpacked streams in {} header bytes", total, c.Remaining()));
  }
  if (id == kSize) {
    for (uint64_t j = 0; j < total - filled; ++j) c.Number();
    id = c.Byte();
  }
  uint64_t digests = 0;
  for (const Folder& f : s.folders) {
    if (f.unpack_streams != 1 || !f.digest_defined) digests += f.unpack_streams;
  }
  if (id == kCrc) {
    WalkDigests(c, digests, [](uint64_t, uint32_t) {});
    id = c.Byte();
  }
  if (id != kEnd) LeaveToLibrary();
  s.unpack_streams = total;
}

Streams WalkStreamsInfo(Cursor& c) {
  Streams s;
  uint8_t id = c.Byte();
  if (id == kPackInfo) {
    WalkPackInfo(c, s);
    id = c.Byte();
  }
  if (id == kUnPackInfo) {
    WalkUnPackInfo(c, s);
    id = c.Byte();
  }
  if (id == kSubStreamsInfo) {
    WalkSubStreamsInfo(c, s);
    id = c.Byte();
  }
  // Without substreams libarchive counts no unpacked stream at all.
  if (id != kEnd) LeaveToLibrary();
  return s;
}

void WalkFilesInfo(Cursor& c, const Streams& s) {
  const uint64_t files = c.Number();
  if (files > kLibraryCountLimit) LeaveToLibrary();
  // A file without content is marked by one bit of the empty-stream flags.
  if (files > s.unpack_streams && (files + 7) / 8 > c.Remaining()) {
    Refuse(fmt::format("{} files in {} header bytes", files, c.Remaining()));
  }
  uint64_t empty = 0;
  bool seen_empty_stream = false;
  for (;;) {
    const uint8_t type = c.Byte();
    if (type == kEnd) break;
    const uint64_t size = c.Number();
    if (size > c.Remaining()) LeaveToLibrary();
    switch (type) {
      case kEmptyStream:
        if (seen_empty_stream) LeaveToLibrary();
        seen_empty_stream = true;
        empty = c.Bits(files);
        break;
      case kEmptyFile:
      case kAnti:
        if (empty == 0) {
          c.Skip(size);
        } else {
          c.Bits(empty);
        }
        break;
      case kCTime:
      case kATime:
      case kMTime: {
        const bool all = c.Byte() != 0;
        const uint64_t defined = all ? files : c.Bits(files);
        if (c.Byte() != 0) c.Number();
        c.Skip(SaturatingMul(defined, 8));
        break;
      }
      case kName: {
        if (size == 0) LeaveToLibrary();
        c.Byte();
        const uint64_t names = size - 1;
        if ((names & 1) != 0 || names < SaturatingMul(files, 4)) LeaveToLibrary();
        c.Skip(names);
        break;
      }
      case kAttributes: {
        const bool all = c.Byte() != 0;
        c.Byte();
        const uint64_t defined = all ? files : c.Bits(files);
        c.Skip(SaturatingMul(defined, 4));
        break;
      }
      case kDummy:
        if (size > 0) c.Skip(size);
        break;
      default:
        c.Skip(size);
        break;
    }
  }
}

// The header after its first byte, kHeader, as libarchive's header reader takes it.
void WalkHeader(Cursor& c) {
  uint8_t id = c.Byte();
  // libarchive's releases read archive properties differently, so only an empty list is
  // walked past; 7-Zip writes none.
  if (id == kArchiveProperties) {
    if (c.Byte() != kEnd) Refuse("it holds archive properties");
    id = c.Byte();
  }
  Streams s;
  if (id == kMainStreamsInfo) {
    s = WalkStreamsInfo(c);
    id = c.Byte();
  }
  if (id == kEnd) return;
  if (id != kFilesInfo) LeaveToLibrary();
  WalkFilesInfo(c, s);
}

void WalkWholeHeader(Cursor& c, uint32_t crc, const char* what) {
  WalkHeader(c);
  if (c.Byte() != kEnd) LeaveToLibrary();
  if (c.Crc() != crc) Refuse(fmt::format("the checksum of its {} does not hold", what));
}

void Check(const ArchiveBytes& bytes) {
  uint8_t start[kSignatureHeaderSize];
  if (bytes.Size() < kSignatureHeaderSize ||
      !bytes.ReadAt(0, reinterpret_cast<char*>(start), sizeof(start)) ||
      std::memcmp(start, kSignature, 6) != 0) {
    LeaveToLibrary();
  }
  // The start header's checksum is not looked at: libarchive reads the header it points to
  // whether or not the checksum holds, so the header is judged all the same.
  const uint64_t offset = Le64(start + 12);
  const uint64_t size = Le64(start + 20);
  const uint32_t crc = Le32(start + 28);
  const uint64_t body = bytes.Size() - kSignatureHeaderSize;
  if (size == 0 || offset > INT64_MAX || offset >= body) LeaveToLibrary();
  // A header that runs past the archive's end is judged on the bytes that are there.
  StoredRange stored(bytes, kSignatureHeaderSize + offset, std::min(size, body - offset));
  Cursor c(stored, std::min(size, body - offset));
  const uint8_t first = c.Byte();
  if (first == kHeader) {
    WalkWholeHeader(c, crc, "header");
    return;
  }
  if (first != kEncodedHeader) LeaveToLibrary();
  const Streams s = WalkStreamsInfo(c);
  if (c.Crc() != crc) Refuse("the checksum of its header does not hold");
  if (s.pack_streams == 0 || s.folders.empty()) LeaveToLibrary();
  const Folder& f = s.folders.front();
  if (s.first_unpacked >= limits::kArchiveMemberLimit) {
    Refuse(fmt::format("its header unpacks to {} bytes", s.first_unpacked));
  }
  if (s.pack_pos > offset || s.first_pack_size > offset - s.pack_pos) LeaveToLibrary();
  if (!s.first_coder.decodable) {
    if (s.first_coder.encrypted) LeaveToLibrary();
    // libarchive decodes a header of any coder it reads files with, filters and BCJ2
    // included, and then allocates what the header inside asks for: a header that the check
    // cannot read itself is not handed on.
    Refuse("its header is coded by coders the check does not decode");
  }
  const uint64_t at = kSignatureHeaderSize + s.pack_pos;
  std::unique_ptr<Source> decoded;
  switch (s.first_coder.codec) {
    case kCopyCoder:
      decoded = std::make_unique<StoredRange>(bytes, at, s.first_pack_size);
      break;
    case kDeflateCoder:
      decoded = std::make_unique<DeflateRange>(bytes, at, s.first_pack_size);
      break;
    case kBzip2Coder:
      decoded = std::make_unique<Bzip2Range>(bytes, at, s.first_pack_size);
      break;
    default:
      decoded = std::make_unique<LzmaRange>(bytes, at, s.first_pack_size, s.first_coder.codec,
                                            s.first_coder.props, s.first_unpacked);
      break;
  }
  Cursor d(*decoded, s.first_unpacked);
  if (d.Byte() != kHeader) LeaveToLibrary();
  WalkHeader(d);
  if (d.Byte() != kEnd) LeaveToLibrary();
  if (f.digest_defined && d.Crc() != s.first_digest) {
    Refuse("the checksum of its unpacked header does not hold");
  }
}

}  // namespace

Status CheckSevenZipHeader(const ArchiveBytes& bytes) {
  try {
    Check(bytes);
  } catch (const Refused& r) {
    return Fail(fmt::format("{}: {}", kDamagedSevenZip, r.reason));
  } catch (const Unjudged&) {
  }
  return Ok();
}

}  // namespace sarvo::compressextractor::detail
