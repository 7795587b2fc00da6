// Test support for archives of hundreds of MiB, written at test time from a few pieces of
// data that repeat: each piece is deflated once with a full flush (its output then refers to
// nothing before it, so it may be written any number of times in a row), checksums are
// combined from the pieces' own, and nothing larger than a piece is held in memory. A child
// process runs a walk and reports what it found and how far its memory grew.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_TESTDATA_LARGE_ARCHIVES_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_TESTDATA_LARGE_ARCHIVES_H_

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "content-extract-engine/contenttotext/extractor_interface/extractor_interface.h"

namespace sarvo::large_archives {

// Data written `repeat` times in a row.
struct Piece {
  std::string data;
  uint64_t repeat = 1;
};
using Pieces = std::vector<Piece>;

inline uint64_t Length(const Pieces& pieces) {
  uint64_t n = 0;
  for (const Piece& p : pieces) n += p.data.size() * p.repeat;
  return n;
}

// The CRC-32 of the data that the pieces make.
inline uint32_t Crc(const Pieces& pieces) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (const Piece& p : pieces) {
    const uLong one =
        crc32(0L, reinterpret_cast<const Bytef*>(p.data.data()), static_cast<uInt>(p.data.size()));
    for (uint64_t i = 0; i < p.repeat; ++i) {
      crc = crc32_combine(crc, one, static_cast<z_off_t>(p.data.size()));
    }
  }
  return static_cast<uint32_t>(crc);
}

// The raw deflate stream of the pieces, as pieces: each input piece deflated once with a full
// flush and repeated as often, then the final block.
inline Pieces Deflate(const Pieces& pieces, int level = 1) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const auto run = [&zs](std::string_view in, int flush) {
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 16];
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || zs.avail_in > 0);
    return out;
  };
  Pieces out;
  for (const Piece& p : pieces) out.push_back({run(p.data, Z_FULL_FLUSH), p.repeat});
  out.push_back({run({}, Z_FINISH), 1});
  deflateEnd(&zs);
  return out;
}

inline std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Writes the pieces to `path` (created or emptied).
inline void WriteFile(const std::string& path, const Pieces& pieces) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  for (const Piece& p : pieces) {
    for (uint64_t i = 0; i < p.repeat; ++i) {
      ASSERT_EQ(std::fwrite(p.data.data(), 1, p.data.size(), f), p.data.size());
    }
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// One gzip member holding the data of the pieces.
inline Pieces Gzip(const Pieces& data) {
  Pieces out{{std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), 1}};
  for (Piece& p : Deflate(data)) out.push_back(std::move(p));
  out.push_back({Le(Crc(data), 4) + Le(Length(data) & 0xFFFFFFFFu, 4), 1});
  return out;
}

// A ustar header block of a regular file.
inline std::string TarHeader(const std::string& name, uint64_t size) {
  std::string b(512, '\0');
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(b.data() + 100, 8, "%07o", 0644);
  std::snprintf(b.data() + 108, 8, "%07o", 0);
  std::snprintf(b.data() + 116, 8, "%07o", 0);
  std::snprintf(b.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(b.data() + 136, 12, "%011o", 0);
  b[156] = '0';
  std::memcpy(b.data() + 257,
              "ustar\0"
              "00",
              8);
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  std::snprintf(b.data() + 148, 8, "%06o", sum);
  b[155] = ' ';
  return b;
}

// The zeros after data of `size` bytes up to the next tar block.
inline std::string TarPadding(uint64_t size) { return std::string((512 - size % 512) % 512, '\0'); }

// One member of a zip written by Zip.
struct ZipMember {
  std::string name;
  Pieces data;
  bool deflated = true;
};

// A zip archive of the members (every size under 4 GiB, so no zip64 records).
inline Pieces Zip(const std::vector<ZipMember>& members) {
  Pieces out;
  std::string central;
  uint64_t offset = 0;
  for (const ZipMember& m : members) {
    const Pieces stored = m.deflated ? Deflate(m.data) : m.data;
    const uint64_t size = Length(m.data);
    const uint64_t csize = Length(stored);
    EXPECT_LT(offset + csize + 4096, uint64_t{1} << 32);
    const uint32_t crc = Crc(m.data);
    const std::string method = Le(m.deflated ? 8 : 0, 2);
    const std::string common = Le(0, 2) + method + Le(0, 2) + Le(0x5821, 2) + Le(crc, 4) +
                               Le(csize, 4) + Le(size, 4) + Le(m.name.size(), 2) + Le(0, 2);
    const std::string local = Le(0x04034B50, 4) + Le(20, 2) + common + m.name;
    central += Le(0x02014B50, 4) + Le(20, 2) + Le(20, 2) + common + Le(0, 2) + Le(0, 2) + Le(0, 2) +
               Le(0, 4) + Le(offset, 4) + m.name;
    out.push_back({local, 1});
    for (const Piece& p : stored) out.push_back(p);
    offset += local.size() + csize;
  }
  out.push_back({central + Le(0x06054B50, 4) + Le(0, 2) + Le(0, 2) + Le(members.size(), 2) +
                     Le(members.size(), 2) + Le(central.size(), 4) + Le(offset, 4) + Le(0, 2),
                 1});
  return out;
}

// Lines of plain text without a digit, `bytes` long or a line longer.
inline std::string FillerText(size_t bytes) {
  static constexpr std::string_view kLine = "plain filler line of a large export, no numbers\n";
  std::string s;
  s.reserve(bytes + kLine.size());
  while (s.size() < bytes) s += kLine;
  return s;
}

// Bytes that no extractor reads and that do not compress.
inline std::string NoiseBytes(size_t bytes) {
  std::string s(bytes, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return s;
}

// What a walk in a child process found.
struct ChildReport {
  int result = -100;           // the walk's result
  uint32_t found = 0;          // bit i: needle i was in some delivered text
  int64_t delivered = 0;       // bytes handed to the handler
  int64_t rss_growth_kib = 0;  // peak resident memory of the child beyond its start
  bool ok = false;             // the child ran to its end
};

// Runs `walk` in a child with a handler that looks for the needles in every delivered text
// and keeps nothing; the child's logs go where this process's standard error goes.
inline ChildReport RunInChild(
    const std::vector<std::string>& needles,
    const std::function<int(const extractor_interface::OnTextDetectHandler&)>& walk) {
  int fds[2];
  ChildReport report;
  if (::pipe(fds) != 0) return report;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ChildReport r;
    struct rusage start {};
    getrusage(RUSAGE_SELF, &start);
    const extractor_interface::OnTextDetectHandler handler =
        [&](const std::string&, int64_t, const std::string&, std::string_view text, int64_t,
            const extractor_interface::Context&) {
          for (size_t i = 0; i < needles.size(); ++i) {
            if (text.find(needles[i]) != std::string_view::npos) r.found |= 1u << i;
          }
          r.delivered += static_cast<int64_t>(text.size());
          return extractor_interface::HandlerResult{};
        };
    r.result = walk(handler);
    struct rusage end {};
    getrusage(RUSAGE_SELF, &end);
    r.rss_growth_kib = end.ru_maxrss - start.ru_maxrss;
    r.ok = true;
    std::fflush(nullptr);
    const bool written = ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return report;
  }
  ChildReport got;
  const bool read = ::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (read && WIFEXITED(status) && WEXITSTATUS(status) == 0) report = got;
  return report;
}

}  // namespace sarvo::large_archives

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_TESTDATA_LARGE_ARCHIVES_H_
