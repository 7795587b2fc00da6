// Test support: builds small compound files in memory, valid ones from a list of streams and
// storages, and raw sector images whose header and tables a test sets by hand.
#ifndef SARVO_OFFICE_PARSE_OLE2_TESTDATA_CFB_BUILDER_H_
#define SARVO_OFFICE_PARSE_OLE2_TESTDATA_CFB_BUILDER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarvo::cfb_testing {

inline constexpr uint32_t kFree = 0xFFFFFFFF;
inline constexpr uint32_t kEnd = 0xFFFFFFFE;
inline constexpr uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr uint32_t kDifSect = 0xFFFFFFFC;

inline void Put16(std::string& s, size_t off, uint16_t v) {
  if (s.size() < off + 2) s.resize(off + 2, '\0');
  s[off] = static_cast<char>(v & 0xFF);
  s[off + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& s, size_t off, uint32_t v) {
  Put16(s, off, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, off + 2, static_cast<uint16_t>(v >> 16));
}
inline uint32_t Get32(std::string_view s, size_t off) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[off + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// A header with the signature, byte order, version 3, shifts 9 and 6, cutoff 4096, no FAT,
// no mini-FAT and no DIF sectors (every header FAT slot free).
inline std::string BaseHeader() {
  std::string h(512, '\0');
  const char sig[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  h.replace(0, 8, sig, 8);
  Put16(h, 24, 0x3E);
  Put16(h, 26, 3);
  Put16(h, 28, 0xFFFE);
  Put16(h, 30, 9);
  Put16(h, 32, 6);
  Put32(h, 48, kEnd);
  Put32(h, 56, 4096);
  Put32(h, 60, kEnd);
  Put32(h, 68, kEnd);
  for (int i = 0; i < 109; ++i) Put32(h, 76 + 4 * i, kFree);
  return h;
}

// One 128-byte directory entry.
inline std::string DirEntry(std::u16string_view name, uint8_t type, uint32_t start, uint32_t size,
                            uint32_t left = kFree, uint32_t right = kFree, uint32_t child = kFree) {
  std::string e(128, '\0');
  for (size_t i = 0; i < name.size() && i < 31; ++i) Put16(e, 2 * i, name[i]);
  Put16(e, 64, static_cast<uint16_t>(name.empty() ? 0 : 2 * (name.size() + 1)));
  e[66] = static_cast<char>(type);
  e[67] = 1;
  Put32(e, 68, left);
  Put32(e, 72, right);
  Put32(e, 76, child);
  Put32(e, 116, start);
  Put32(e, 120, size);
  return e;
}

// A sector image: a header and whole sectors that a test fills by hand.
struct Image {
  std::string header = BaseHeader();
  std::vector<std::string> sectors;
  uint32_t sector_size = 512;

  // Appends a sector (data zero-padded) and returns its id.
  uint32_t Add(std::string data) {
    data.resize(sector_size, '\0');
    sectors.push_back(std::move(data));
    return static_cast<uint32_t>(sectors.size() - 1);
  }
  // A sector of 32-bit ids, the rest free.
  uint32_t AddIds(const std::vector<uint32_t>& ids, uint32_t fill = kFree) {
    std::string s(sector_size, '\0');
    for (size_t i = 0; i < sector_size / 4; ++i) Put32(s, 4 * i, i < ids.size() ? ids[i] : fill);
    return Add(std::move(s));
  }
  std::string Bytes() const {
    std::string out = header;
    out.resize(sector_size, '\0');
    for (const auto& s : sectors) out += s;
    return out;
  }
};

// One entry of a built file: a stream with its data, or a storage with child entries given
// by index into the same list.
struct Node {
  std::u16string name;
  std::string data;
  uint8_t type = 2;
  std::vector<size_t> children;  // for storages (and the root, node 0)
};

struct BuildOptions {
  uint32_t cutoff = 4096;
  // Give the sectors of the big streams in round-robin order, so that no chain is contiguous.
  bool interleave = false;
  // Write every sector after the FAT in reverse order, so that no chain runs forwards.
  bool reverse = false;
};

// Builds a valid version-3 compound file. nodes[0] is the root (its name and data are
// ignored); every other node is a stream or storage reached from the root's children. Sibling
// trees are built as right-leaning lists in the given order.
inline std::string Build(std::vector<Node> nodes, const BuildOptions& opt = {}) {
  nodes[0].type = 5;
  nodes[0].name = u"Root Entry";
  const size_t n = nodes.size();
  std::vector<uint32_t> start(n, kEnd), left(n, kFree), right(n, kFree), child(n, kFree);
  for (size_t i = 0; i < n; ++i) {
    const auto& kids = nodes[i].children;
    if (!kids.empty()) child[i] = static_cast<uint32_t>(kids[0]);
    for (size_t k = 0; k + 1 < kids.size(); ++k)
      right[kids[k]] = static_cast<uint32_t>(kids[k + 1]);
  }
  // Mini stream.
  std::string mini;
  std::vector<uint32_t> minifat;
  std::vector<size_t> big;
  for (size_t i = 1; i < n; ++i) {
    if (nodes[i].type != 2) continue;
    const std::string& d = nodes[i].data;
    if (d.size() >= opt.cutoff) {
      big.push_back(i);
      continue;
    }
    if (d.empty()) continue;
    const uint32_t first = static_cast<uint32_t>(minifat.size());
    const size_t count = (d.size() + 63) / 64;
    for (size_t k = 0; k < count; ++k) {
      minifat.push_back(k + 1 < count ? first + static_cast<uint32_t>(k) + 1 : kEnd);
    }
    start[i] = first;
    std::string padded = d;
    padded.resize(count * 64, '\0');
    mini += padded;
  }
  auto sectors_of = [](size_t bytes) { return (bytes + 511) / 512; };
  const size_t dir_sectors = sectors_of(n * 128);
  const size_t minifat_sectors = sectors_of(minifat.size() * 4);
  const size_t mini_sectors = sectors_of(mini.size());
  size_t big_sectors = 0;
  for (size_t i : big) big_sectors += sectors_of(nodes[i].data.size());
  const size_t others = dir_sectors + minifat_sectors + mini_sectors + big_sectors;
  size_t fat_sectors = 1;
  while (fat_sectors * 128 < fat_sectors + others) ++fat_sectors;
  const size_t total = fat_sectors + others;
  std::vector<uint32_t> fat(fat_sectors * 128, kFree);
  std::vector<std::string> sector(total, std::string(512, '\0'));
  // Sectors are handed out in order (`next`); at() gives the id where each one is written.
  uint32_t next = static_cast<uint32_t>(fat_sectors);
  auto at = [&](size_t k) {
    return static_cast<uint32_t>(opt.reverse && k >= fat_sectors ? total - 1 - k + fat_sectors : k);
  };
  for (size_t i = 0; i < fat_sectors; ++i) fat[i] = kFatSect;
  // Lays `data` out in the sectors that come next and chains them.
  auto place = [&](const std::string& data, size_t count) {
    const uint32_t first = at(next);
    for (size_t k = 0; k < count; ++k) {
      fat[at(next)] = k + 1 < count ? at(next + 1) : kEnd;
      sector[at(next)] = data.substr(k * 512, 512);
      sector[at(next)].resize(512, '\0');
      ++next;
    }
    return count ? first : kEnd;
  };
  std::string dir;
  const uint32_t dir_start = next;
  next += static_cast<uint32_t>(dir_sectors);
  std::string minifat_bytes;
  for (uint32_t id : minifat) {
    minifat_bytes.resize(minifat_bytes.size() + 4);
    Put32(minifat_bytes, minifat_bytes.size() - 4, id);
  }
  if (minifat_bytes.size() % 512) minifat_bytes.resize(minifat_sectors * 512, '\xFF');
  const uint32_t minifat_start = place(minifat_bytes, minifat_sectors);
  const uint32_t mini_start = place(mini, mini_sectors);
  start[0] = mini_start;
  if (!opt.interleave) {
    for (size_t i : big) start[i] = place(nodes[i].data, sectors_of(nodes[i].data.size()));
  } else {
    // Round-robin: sector k of every big stream before sector k + 1 of any.
    std::vector<uint32_t> prev(n, kEnd);
    size_t round = 0;
    bool any = true;
    while (any) {
      any = false;
      for (size_t i : big) {
        const size_t count = sectors_of(nodes[i].data.size());
        if (round >= count) continue;
        any = true;
        const uint32_t id = at(next);
        sector[id] = nodes[i].data.substr(round * 512, 512);
        sector[id].resize(512, '\0');
        fat[id] = kEnd;
        if (prev[i] == kEnd) {
          start[i] = id;
        } else {
          fat[prev[i]] = id;
        }
        prev[i] = id;
        ++next;
      }
      ++round;
    }
  }
  // Directory.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t size =
        i == 0 ? static_cast<uint32_t>(mini.size()) : static_cast<uint32_t>(nodes[i].data.size());
    dir += DirEntry(nodes[i].name, nodes[i].type, nodes[i].type == 1 ? 0 : start[i], size, left[i],
                    right[i], child[i]);
  }
  dir.resize(dir_sectors * 512, '\0');
  for (size_t k = 0; k < dir_sectors; ++k) {
    fat[at(dir_start + k)] = k + 1 < dir_sectors ? at(dir_start + k + 1) : kEnd;
    sector[at(dir_start + k)] = dir.substr(k * 512, 512);
  }
  for (size_t k = 0; k < fat_sectors; ++k) {
    std::string s(512, '\0');
    for (size_t j = 0; j < 128; ++j) Put32(s, 4 * j, fat[k * 128 + j]);
    sector[k] = s;
  }
  std::string h = BaseHeader();
  Put32(h, 44, static_cast<uint32_t>(fat_sectors));
  Put32(h, 48, at(dir_start));
  Put32(h, 56, opt.cutoff);
  Put32(h, 60, minifat_sectors ? minifat_start : kEnd);
  Put32(h, 64, static_cast<uint32_t>(minifat_sectors));
  for (size_t k = 0; k < fat_sectors && k < 109; ++k)
    Put32(h, 76 + 4 * k, static_cast<uint32_t>(k));
  std::string out = h;
  for (const auto& s : sector) out += s;
  return out;
}

// A file of one root and the given streams at top level.
inline std::string BuildStreams(const std::vector<std::pair<std::u16string, std::string>>& streams,
                                const BuildOptions& opt = {}) {
  std::vector<Node> nodes(1);
  for (const auto& [name, data] : streams) {
    nodes[0].children.push_back(nodes.size());
    nodes.push_back(Node{name, data, 2, {}});
  }
  return Build(std::move(nodes), opt);
}

using Streams = std::vector<std::pair<std::u16string, std::string>>;

// A file whose root holds `streams` and a chain of storages `path` (each inside the one before)
// whose last holds `inner`: an embedded object's storage, as "ObjectPool/_1234" of a Word
// document. Its entries come after the top-level streams in directory order, or before them
// when `embedded_first`.
inline std::string BuildEmbedded(const Streams& streams, const std::vector<std::u16string>& path,
                                 const Streams& inner, bool embedded_first = false,
                                 const BuildOptions& opt = {}) {
  std::vector<Node> nodes(1);
  std::vector<size_t> top;
  auto add_top = [&] {
    for (const auto& [name, data] : streams) {
      top.push_back(nodes.size());
      nodes.push_back(Node{name, data, 2, {}});
    }
  };
  if (!embedded_first) add_top();
  size_t parent = 0;
  for (const auto& name : path) {
    const size_t id = nodes.size();
    nodes.push_back(Node{name, "", 1, {}});
    if (parent == 0) {
      top.push_back(id);
    } else {
      nodes[parent].children.push_back(id);
    }
    parent = id;
  }
  for (const auto& [name, data] : inner) {
    nodes[parent].children.push_back(nodes.size());
    nodes.push_back(Node{name, data, 2, {}});
  }
  if (embedded_first) add_top();
  nodes[0].children = top;
  return Build(std::move(nodes), opt);
}

// Rewrites the tree links of directory entry `id` of a file made by Build (directory sectors
// found through the header's first FAT sectors).
inline void SetLinks(std::string& file, uint32_t id, uint32_t left, uint32_t right,
                     uint32_t child) {
  uint32_t sector = Get32(file, 48);
  for (uint32_t k = 0; k < id / 4; ++k) {
    const uint32_t fat_sector = Get32(file, 76 + 4 * (sector / 128));
    sector = Get32(file, 512 * (size_t{fat_sector} + 1) + 4 * (sector % 128));
  }
  const size_t entry = 512 * (size_t{sector} + 1) + 128 * (id % 4);
  Put32(file, entry + 68, left);
  Put32(file, entry + 72, right);
  Put32(file, entry + 76, child);
}

// A file whose root storage holds the stream `name` twice: `data` where the directory's search
// tree puts it, and `decoy` in another branch, where a walk of the tree (entry, left, right)
// meets it first. Entries: 1 a stream of a longer name at the top of the tree, 2 a stream of
// the same length as `name` that sorts before it, 3 the decoy in 2's left branch, 4 the
// stream in 2's right branch. REQUIRES: `name` is 1 to 30 units and its first unit is above
// U+0001.
inline std::string BuildWithDecoy(const std::u16string& name, const std::string& data,
                                  const std::string& decoy) {
  std::vector<Node> nodes(1);
  nodes[0].children = {1, 2, 3, 4};
  nodes.push_back(Node{u"\x05" + std::u16string(name.size(), u'S'), std::string(300, 's'), 2, {}});
  nodes.push_back(
      Node{u"\x01" + std::u16string(name.size() - 1, u'C'), std::string(90, 'c'), 2, {}});
  nodes.push_back(Node{name, decoy, 2, {}});
  nodes.push_back(Node{name, data, 2, {}});
  std::string file = Build(std::move(nodes));
  SetLinks(file, 0, kFree, kFree, 1);
  SetLinks(file, 1, 2, kFree, kFree);
  SetLinks(file, 2, 3, 4, kFree);
  SetLinks(file, 3, kFree, kFree, kFree);
  SetLinks(file, 4, kFree, kFree, kFree);
  return file;
}

// A file whose root holds `fillers` empty streams ("F0000", "F0001", ...) and then `streams`,
// in that order in the directory and in the root's tree: a directory of more entries than a
// reader of its first sectors sees.
inline std::string BuildAfterFillers(
    const std::vector<std::pair<std::u16string, std::string>>& streams, size_t fillers) {
  std::vector<Node> nodes(1);
  for (size_t i = 0; i < fillers; ++i) {
    std::u16string name = u"F0000";
    for (size_t k = 0, v = i; k < 4; ++k, v /= 10) {
      name[4 - k] = static_cast<char16_t>(u'0' + v % 10);
    }
    nodes[0].children.push_back(nodes.size());
    nodes.push_back(Node{name, "", 2, {}});
  }
  for (const auto& [name, data] : streams) {
    nodes[0].children.push_back(nodes.size());
    nodes.push_back(Node{name, data, 2, {}});
  }
  return Build(std::move(nodes));
}

}  // namespace sarvo::cfb_testing

#endif  // SARVO_OFFICE_PARSE_OLE2_TESTDATA_CFB_BUILDER_H_
