// Test fixtures: a small compound-file writer and builders of Word and PowerPoint streams, so
// tests can make exactly the document (or the damage) that they need.
#ifndef SARVO_OFFICE_PARSE_DOC_PARSE_TESTING_CFBWRITER_H_
#define SARVO_OFFICE_PARSE_DOC_PARSE_TESTING_CFBWRITER_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::cfbtesting {

inline void PutU16(std::string& s, size_t off, uint16_t v) {
  if (s.size() < off + 2) s.resize(off + 2, '\0');
  s[off] = static_cast<char>(v & 0xFF);
  s[off + 1] = static_cast<char>(v >> 8);
}
inline void PutU32(std::string& s, size_t off, uint32_t v) {
  if (s.size() < off + 4) s.resize(off + 4, '\0');
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::string U16(uint16_t v) {
  std::string s;
  PutU16(s, 0, v);
  return s;
}
inline std::string U32(uint32_t v) {
  std::string s;
  PutU32(s, 0, v);
  return s;
}

// UTF-16LE of a UTF-8 text (BMP and supplementary characters).
inline std::string Utf16(std::string_view utf8) {
  std::string out;
  size_t i = 0;
  auto unit = [&](uint32_t u) { out += U16(static_cast<uint16_t>(u)); };
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    uint32_t c;
    size_t n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F, n = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F, n = 3;
    } else {
      c = b & 0x07, n = 4;
    }
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// One entry below the root: a stream, or a storage (which may hold entries of its own).
struct Entry {
  std::string name;
  std::string data;
  int parent = 0;  // index in the entry list + 1 of the storage it is in; 0 is the root
  bool storage = false;
};

struct Options {
  // Writes every stream's sectors in reverse order, so no chain runs forwards.
  bool fragment = false;
  // Streams below this size go to the mini stream.
  uint32_t cutoff = 4096;
};

// A compound file of 512-byte sectors holding `entries` (at most a few MiB: no DIF sectors).
inline std::string Build(const std::vector<Entry>& entries, const Options& opt = {}) {
  constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD;
  // The mini stream: every small stream in 64-byte mini sectors.
  std::string mini;
  std::vector<uint32_t> minifat;
  std::vector<uint32_t> start(entries.size(), kEnd);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.storage || e.data.size() >= opt.cutoff || e.data.empty()) continue;
    const uint32_t first = static_cast<uint32_t>(minifat.size());
    const size_t count = (e.data.size() + 63) / 64;
    for (size_t k = 0; k < count; ++k) minifat.push_back(k + 1 < count ? first + k + 1 : kEnd);
    start[i] = first;
    std::string padded = e.data;
    padded.resize(count * 64, '\0');
    mini += padded;
  }
  // Regular sector payloads: the big streams, the mini stream, the mini FAT, the directory.
  struct Chain {
    std::string data;
    std::vector<uint32_t> ids;
  };
  std::vector<Chain> chains;
  std::vector<int> chain_of(entries.size(), -1);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.storage || e.data.size() < opt.cutoff) continue;
    chain_of[i] = static_cast<int>(chains.size());
    chains.push_back({e.data, {}});
  }
  const int mini_chain = mini.empty() ? -1 : static_cast<int>(chains.size());
  if (!mini.empty()) chains.push_back({mini, {}});
  std::string minifat_bytes;
  for (size_t k = 0; k < minifat.size(); ++k) PutU32(minifat_bytes, 4 * k, minifat[k]);
  const int minifat_chain = minifat.empty() ? -1 : static_cast<int>(chains.size());
  if (!minifat.empty()) chains.push_back({minifat_bytes, {}});
  // Directory entries: the root, then the entries; each storage's children linked by Right.
  const size_t n = entries.size() + 1;
  std::vector<uint32_t> child(n, kFree), right(n, kFree);
  std::vector<int> last(n, -1);
  for (size_t i = 0; i < entries.size(); ++i) {
    const int p = entries[i].parent;
    const uint32_t id = static_cast<uint32_t>(i + 1);
    if (last[p] < 0) {
      child[p] = id;
    } else {
      right[last[p]] = id;
    }
    last[p] = static_cast<int>(id);
  }
  std::string dir;
  auto put_entry = [&](size_t id, std::string_view name, uint8_t type, uint32_t first,
                       uint32_t size) {
    std::string e(128, '\0');
    const std::string u = Utf16(name);
    e.replace(0, std::min<size_t>(u.size(), 62), u.substr(0, 62));
    PutU16(e, 64, static_cast<uint16_t>(std::min<size_t>(u.size(), 62) + 2));
    e[66] = static_cast<char>(type);
    e[67] = 1;
    PutU32(e, 68, kFree);
    PutU32(e, 72, right[id]);
    PutU32(e, 76, child[id]);
    PutU32(e, 116, first);
    PutU32(e, 120, size);
    dir += e;
  };
  const int dir_chain = static_cast<int>(chains.size());
  chains.push_back({"", {}});
  // Sector ids are handed out before the directory is written (it names the starts).
  std::vector<std::pair<int, size_t>> jobs;  // (chain, sector index)
  const size_t dir_sectors = (n * 128 + 511) / 512;
  for (size_t c = 0; c < chains.size(); ++c) {
    const size_t count =
        c == static_cast<size_t>(dir_chain) ? dir_sectors : (chains[c].data.size() + 511) / 512;
    chains[c].ids.resize(count);
    for (size_t k = 0; k < count; ++k) jobs.push_back({static_cast<int>(c), k});
  }
  if (opt.fragment) std::reverse(jobs.begin(), jobs.end());
  // The FAT comes first, so that a file cut short keeps its tables; the directory is written
  // last (unless fragmented).
  const size_t data_sectors = jobs.size();
  size_t fat_sectors = 1;
  while (fat_sectors * 128 < data_sectors + fat_sectors) ++fat_sectors;
  for (size_t s = 0; s < jobs.size(); ++s) {
    chains[jobs[s].first].ids[jobs[s].second] = static_cast<uint32_t>(fat_sectors + s);
  }
  const auto first_of = [&](int c) {
    return c < 0 || chains[c].ids.empty() ? kEnd : chains[c].ids[0];
  };
  put_entry(0, "Root Entry", 5, first_of(mini_chain), static_cast<uint32_t>(mini.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const uint32_t first = e.storage ? 0 : chain_of[i] >= 0 ? first_of(chain_of[i]) : start[i];
    put_entry(i + 1, e.name, e.storage ? 1 : 2, e.data.empty() && !e.storage ? kEnd : first,
              static_cast<uint32_t>(e.storage ? 0 : e.data.size()));
  }
  dir.resize(dir_sectors * 512, '\0');
  chains[dir_chain].data = dir;
  std::vector<uint32_t> fat((fat_sectors * 128), kFree);
  for (const Chain& c : chains) {
    for (size_t k = 0; k < c.ids.size(); ++k)
      fat[c.ids[k]] = k + 1 < c.ids.size() ? c.ids[k + 1] : kEnd;
  }
  for (size_t k = 0; k < fat_sectors; ++k) fat[k] = kFatSect;
  std::string header(512, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  PutU16(header, 24, 0x3E);
  PutU16(header, 26, 3);
  PutU16(header, 28, 0xFFFE);
  PutU16(header, 30, 9);
  PutU16(header, 32, 6);
  PutU32(header, 44, static_cast<uint32_t>(fat_sectors));
  PutU32(header, 48, first_of(dir_chain));
  PutU32(header, 56, opt.cutoff);
  PutU32(header, 60, first_of(minifat_chain));
  PutU32(header, 64,
         static_cast<uint32_t>(minifat_chain < 0 ? 0 : chains[minifat_chain].ids.size()));
  PutU32(header, 68, kEnd);
  for (size_t k = 0; k < 109; ++k) {
    PutU32(header, 76 + 4 * k, k < fat_sectors ? static_cast<uint32_t>(k) : kFree);
  }
  std::string out = header;
  out.resize(512 * (1 + data_sectors + fat_sectors), '\0');
  for (const auto& [c, k] : jobs) {
    const std::string_view d = chains[c].data;
    const size_t from = 512 * k;
    if (from < d.size()) {
      const std::string_view part = d.substr(from, 512);
      out.replace(512 * (1 + size_t{chains[c].ids[k]}), part.size(), part);
    }
  }
  for (size_t k = 0; k < fat.size(); ++k) PutU32(out, 512 + 4 * k, fat[k]);
  return out;
}

// ---- Word ----

// One text piece: 8-bit bytes (compressed) or a UTF-8 text stored as UTF-16LE.
struct DocPiece {
  std::string text;
  bool compressed = false;
};

struct DocOptions {
  bool encrypted = false;
  bool which_table_1 = true;  // fWhichTblStm
  std::string table_name = "1Table";
  std::string prc;  // property entries put before the piece table
  uint16_t nfib = 193;
  size_t table_pad = 0;  // bytes put before the CLX in the table stream
  size_t word_pad = 0;   // bytes put after the text in the WordDocument stream
  Options cfb;
};

// The WordDocument stream (FIB, then the pieces' text from byte 1024) and the CLX.
struct DocStreams {
  std::string word;
  std::string table;
  uint32_t fc_clx = 0;
  uint32_t lcb_clx = 0;
};

inline DocStreams MakeDocStreams(const std::vector<DocPiece>& pieces, const DocOptions& opt = {}) {
  DocStreams s;
  s.word.assign(1024, '\0');
  PutU16(s.word, 0, 0xA5EC);
  PutU16(s.word, 2, opt.nfib);
  uint16_t flags = 0;
  if (opt.encrypted) flags |= 0x0100;
  if (opt.which_table_1) flags |= 0x0200;
  PutU16(s.word, 10, flags);
  std::vector<uint32_t> cps{0};
  std::vector<uint32_t> fcs;
  for (const DocPiece& p : pieces) {
    const uint32_t at = static_cast<uint32_t>(s.word.size());
    if (p.compressed) {
      s.word += p.text;
      cps.push_back(cps.back() + static_cast<uint32_t>(p.text.size()));
      fcs.push_back((at * 2) | 0x40000000u);
    } else {
      const std::string u = Utf16(p.text);
      s.word += u;
      cps.push_back(cps.back() + static_cast<uint32_t>(u.size() / 2));
      fcs.push_back(at);
    }
  }
  s.word.append(opt.word_pad, '\0');
  std::string plc;
  for (uint32_t cp : cps) plc += U32(cp);
  for (uint32_t fc : fcs) plc += U16(0) + U32(fc) + U16(0);
  std::string clx = opt.prc + "\x02" + U32(static_cast<uint32_t>(plc.size())) + plc;
  s.table.assign(opt.table_pad, '\0');
  s.fc_clx = static_cast<uint32_t>(s.table.size());
  s.lcb_clx = static_cast<uint32_t>(clx.size());
  s.table += clx;
  PutU32(s.word, 418, s.fc_clx);
  PutU32(s.word, 422, s.lcb_clx);
  return s;
}

inline std::string DocFile(const DocStreams& s, const DocOptions& opt = {}) {
  return Build({{"WordDocument", s.word}, {opt.table_name, s.table}}, opt.cfb);
}

inline std::string MakeDoc(const std::vector<DocPiece>& pieces, const DocOptions& opt = {}) {
  return DocFile(MakeDocStreams(pieces, opt), opt);
}

// ---- PowerPoint ----

// A record: header (version and instance, type, length) and body.
inline std::string Record(uint16_t ver_instance, uint16_t type, std::string_view body) {
  return U16(ver_instance) + U16(type) + U32(static_cast<uint32_t>(body.size())) +
         std::string(body);
}
inline std::string Container(uint16_t type, std::string_view body) {
  return Record(0x000F, type, body);
}
inline std::string CharsAtom(std::string_view utf8) { return Record(0, 4000, Utf16(utf8)); }
inline std::string BytesAtom(std::string_view bytes) { return Record(0, 4008, bytes); }
// A text box shape inside a slide's drawing.
inline std::string TextShape(std::string_view atoms) {
  return Container(0xF004, Container(0xF00D, atoms));
}
inline std::string Slide(std::string_view shapes) {
  return Container(1006, Container(1036, Container(0xF002, Container(0xF003, shapes))));
}
// The persist directory and user edit atoms that close a saved presentation.
inline std::string SaveRecords() {
  return Record(0, 0x1772, U32(0x00100001) + U32(0)) + Record(0, 0x0FF5, std::string(28, '\0'));
}

inline std::string PptFile(std::string_view stream, const Options& opt = {}) {
  std::string current_user(20, '\0');
  PutU32(current_user, 0, 20);
  return Build({{"Current User", current_user}, {"PowerPoint Document", std::string(stream)}}, opt);
}

}  // namespace sarvo::cfbtesting

#endif  // SARVO_OFFICE_PARSE_DOC_PARSE_TESTING_CFBWRITER_H_
