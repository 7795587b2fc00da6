// The gzip decompressor over zlib's inflate with the gzip wrapper.
#include "content-extract-engine/contenttotext/compressextractor/gzipstream.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "utils/utilfunc/limits.h"

namespace sarvo::compressextractor::detail {
namespace {

constexpr char kBadHeader[] = "gzip: invalid header";
constexpr char kUnexpectedEnd[] = "unexpected EOF";

std::string ZlibError(const z_stream& zs, int ret) {
  if (zs.msg != nullptr) return std::string("gzip: ") + zs.msg;
  return "gzip: zlib error " + std::to_string(ret);
}

// zlib's own allocation failed: memory ran out, which is no fault of the data.
void ThrowOnNoMemory(int ret) {
  if (ret == Z_MEM_ERROR) throw std::bad_alloc();
}

// ISO 8859-1 to UTF-8.
std::string Latin1ToUtf8(const unsigned char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && s[i] != 0; ++i) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

struct GzipStream::State {
  z_stream zs{};
  gz_header header{};
  std::array<unsigned char, 1024> name{};
  std::array<unsigned char, limits::kArchiveReadChunk> in{};
  bool initialized = false;
  bool member_done = false;
  bool source_ended = false;
  bool ended = false;  // the data ended after a whole member
};

GzipStream::GzipStream(ByteSource& source) : source_(source), state_(std::make_unique<State>()) {}

GzipStream::~GzipStream() {
  if (state_->initialized) inflateEnd(&state_->zs);
}

Status GzipStream::Fill(size_t at_least) {
  z_stream& zs = state_->zs;
  if (zs.avail_in >= at_least) return Ok();
  if (zs.avail_in > 0 && zs.next_in != state_->in.data()) {
    std::memmove(state_->in.data(), zs.next_in, zs.avail_in);
  }
  zs.next_in = state_->in.data();
  while (zs.avail_in < at_least && !state_->source_ended) {
    auto n = source_.Read(std::span<char>(reinterpret_cast<char*>(state_->in.data()) + zs.avail_in,
                                          state_->in.size() - zs.avail_in));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) state_->source_ended = true;
    zs.avail_in += static_cast<uInt>(*n);
  }
  return Ok();
}

Result<std::unique_ptr<GzipStream>> GzipStream::Create(ByteSource& source) {
  std::unique_ptr<GzipStream> g(new GzipStream(source));
  State& st = *g->state_;
  z_stream& zs = st.zs;
  const int init = inflateInit2(&zs, 15 + 16);
  ThrowOnNoMemory(init);
  if (init != Z_OK) return Fail(ZlibError(zs, init));
  st.initialized = true;
  if (Status s = g->Fill(3); !s) return tl::unexpected(s.error());
  if (zs.avail_in < 3 || st.in[0] != 0x1f || st.in[1] != 0x8b || st.in[2] != 8) {
    return Fail(kBadHeader);
  }
  st.header.name = st.name.data();
  st.header.name_max = static_cast<uInt>(st.name.size());
  inflateGetHeader(&zs, &st.header);
  // Inflate until the header is through (Z_BLOCK stops right after it); any output made on
  // the way is held for Read.
  std::string out(limits::kArchiveReadChunk, '\0');
  while (st.header.done == 0) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const uInt before_in = zs.avail_in;
    const int ret = inflate(&zs, Z_BLOCK);
    ThrowOnNoMemory(ret);
    g->held_.append(out.data(), out.size() - zs.avail_out);
    if (ret == Z_STREAM_END) {
      st.member_done = true;
      break;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) return Fail(ZlibError(zs, ret));
    if (zs.avail_in == 0) {
      if (Status s = g->Fill(1); !s) return tl::unexpected(s.error());
      if (zs.avail_in == 0) return Fail(kUnexpectedEnd);
    } else if (zs.avail_in == before_in && zs.avail_out != 0) {
      return Fail(kBadHeader);
    }
  }
  g->name_ = Latin1ToUtf8(st.name.data(), st.name.size());
  return g;
}

Result<size_t> GzipStream::Failed(std::string message) {
  failure_ = Error{std::move(message)};
  return tl::unexpected(*failure_);
}

// Bytes after a whole member that begin no other one. gzip passes them over: zero bytes (the
// padding that block devices and tape writers leave) silently, anything else as trailing
// garbage. They are judged on what one input buffer holds.
GzipStream::Trailing GzipStream::PassOverTrailing() {
  z_stream& zs = state_->zs;
  if (Status s = Fill(state_->in.size()); !s) return Trailing::kOther;
  const bool zeros =
      std::all_of(zs.next_in, zs.next_in + zs.avail_in, [](unsigned char c) { return c == 0; });
  return zeros && state_->source_ended ? Trailing::kZeros : Trailing::kOther;
}

Result<size_t> GzipStream::Read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (held_at_ < held_.size()) {
    const size_t n = std::min(buffer.size(), held_.size() - held_at_);
    std::memcpy(buffer.data(), held_.data() + held_at_, n);
    held_at_ += n;
    if (held_at_ == held_.size()) {
      held_.clear();
      held_.shrink_to_fit();
      held_at_ = 0;
    }
    return n;
  }
  if (failure_) return tl::unexpected(*failure_);
  State& st = *state_;
  if (st.ended) return 0;
  z_stream& zs = st.zs;
  for (;;) {
    if (st.member_done) {
      // Another member may follow; other bytes end the data.
      if (Status s = Fill(2); !s) return Failed(s.error().message);
      if (zs.avail_in == 0) {
        st.ended = true;
        return 0;
      }
      if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
        trailing_ = PassOverTrailing();
        st.ended = true;
        return 0;
      }
      const int reset = inflateReset(&zs);
      if (reset != Z_OK) return Failed(ZlibError(zs, reset));
      st.member_done = false;
    }
    if (zs.avail_in == 0) {
      if (Status s = Fill(1); !s) return Failed(s.error().message);
      if (zs.avail_in == 0) return Failed(kUnexpectedEnd);
    }
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    const uInt before_in = zs.avail_in;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    ThrowOnNoMemory(ret);
    const size_t produced = buffer.size() - zs.avail_out;
    if (ret == Z_STREAM_END) {
      st.member_done = true;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      // The call that meets the damage (a CRC-32 or length that does not hold is found right
      // after the member's last bytes) may have inflated some: they are handed out first.
      Result<size_t> failed = Failed(ZlibError(zs, ret));
      if (produced > 0) return produced;
      return failed;
    } else if (produced == 0 && zs.avail_in == before_in) {
      return Failed(ZlibError(zs, ret));
    }
    if (produced > 0) return produced;
  }
}

}  // namespace sarvo::compressextractor::detail
