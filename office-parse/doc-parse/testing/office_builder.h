// Test fixtures: builders of Word and PowerPoint streams, put into compound files by the
// compound-file test writer, so tests can make exactly the document (or the damage) that they
// need.
#ifndef SARVO_OFFICE_PARSE_DOC_PARSE_TESTING_OFFICE_BUILDER_H_
#define SARVO_OFFICE_PARSE_DOC_PARSE_TESTING_OFFICE_BUILDER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "office-parse/ole2/testdata/cfb_builder.h"

namespace sarvo::office_testing {

using cfb_testing::Put16;
using cfb_testing::Put32;

inline std::string U16(uint16_t v) {
  std::string s;
  Put16(s, 0, v);
  return s;
}
inline std::string U32(uint32_t v) {
  std::string s;
  Put32(s, 0, v);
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

// ---- Word ----

// One text piece: 8-bit bytes (compressed) or a UTF-8 text stored as UTF-16LE.
struct DocPiece {
  std::string text;
  bool compressed = false;
};

struct DocOptions {
  bool encrypted = false;
  bool which_table_1 = true;  // fWhichTblStm
  std::u16string table_name = u"1Table";
  std::string prc;  // property entries put before the piece table
  uint16_t nfib = 193;
  size_t table_pad = 0;  // bytes put before the CLX in the table stream
  size_t word_pad = 0;   // bytes put after the text in the WordDocument stream
  cfb_testing::BuildOptions cfb;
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
  Put16(s.word, 0, 0xA5EC);
  Put16(s.word, 2, opt.nfib);
  uint16_t flags = 0;
  if (opt.encrypted) flags |= 0x0100;
  if (opt.which_table_1) flags |= 0x0200;
  Put16(s.word, 10, flags);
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
  Put32(s.word, 418, s.fc_clx);
  Put32(s.word, 422, s.lcb_clx);
  return s;
}

inline std::string DocFile(const DocStreams& s, const DocOptions& opt = {}) {
  return cfb_testing::BuildStreams({{u"WordDocument", s.word}, {opt.table_name, s.table}}, opt.cfb);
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

inline std::string PptFile(std::string_view stream, const cfb_testing::BuildOptions& opt = {}) {
  std::string current_user(20, '\0');
  Put32(current_user, 0, 20);
  return cfb_testing::BuildStreams(
      {{u"Current User", current_user}, {u"PowerPoint Document", std::string(stream)}}, opt);
}

// The "Current User" stream: its atom, which gives the offset of the last user edit in the
// "PowerPoint Document" stream, and the header token (0xF3D1C4DF in an encrypted presentation).
inline std::string CurrentUser(uint32_t offset_to_current_edit, uint32_t token = 0xE391C05F) {
  std::string atom(20, '\0');
  Put32(atom, 0, 20);
  Put32(atom, 4, token);
  Put32(atom, 8, offset_to_current_edit);
  Put16(atom, 14, 0x03F4);  // docFileVersion
  atom[16] = 3;             // majorVersion
  return Record(0, 0x0FF6, atom + U32(8));
}

// A user edit atom naming the document's persist id, the previous user edit (0: none) and its
// persist directory; with `encryption` (a persist id), the 32-byte form that names the
// encryption record.
inline std::string UserEdit(uint32_t document, uint32_t last_edit, uint32_t persist_directory,
                            uint32_t encryption = 0) {
  std::string edit(encryption ? 32 : 28, '\0');
  Put32(edit, 8, last_edit);
  Put32(edit, 12, persist_directory);
  Put32(edit, 16, document);
  Put32(edit, 20, 16);  // persistIdSeed
  if (encryption) Put32(edit, 28, encryption);
  return Record(0, 0x0FF5, edit);
}

// A persist directory atom of one entry: persist ids first, first + 1, ... at `offsets`.
inline std::string PersistDirectory(uint32_t first, const std::vector<uint32_t>& offsets) {
  std::string dir = U32(first | (static_cast<uint32_t>(offsets.size()) << 20));
  for (uint32_t o : offsets) dir += U32(o);
  return Record(0, 0x1772, dir);
}

// A presentation with its "Current User" stream and any further streams.
inline std::string PptFileWith(std::string_view stream, std::string_view current_user,
                               const cfb_testing::Streams& more = {}) {
  cfb_testing::Streams streams = {{u"Current User", std::string(current_user)},
                                  {u"PowerPoint Document", std::string(stream)}};
  streams.insert(streams.end(), more.begin(), more.end());
  return cfb_testing::BuildStreams(streams);
}

// An encrypted presentation holding a slide with `text` as it would read unencrypted: an
// "EncryptedSummary" stream, and the encryption record that the last user edit names.
inline std::string EncryptedPpt(const std::string& text) {
  std::string stream = Slide(TextShape(CharsAtom(text)));
  const auto crypt_at = static_cast<uint32_t>(stream.size());
  stream += Container(0x2F14, std::string(40, 'k'));
  const auto dir_at = static_cast<uint32_t>(stream.size());
  stream += PersistDirectory(1, {0, crypt_at});
  const auto edit_at = static_cast<uint32_t>(stream.size());
  stream += UserEdit(1, 0, dir_at, 2);
  return PptFileWith(stream, CurrentUser(edit_at, 0xF3D1C4DF),
                     {{u"EncryptedSummary", std::string(64, 'e')}});
}

// A Word document that says it is encrypted, holding `text`: its reader fails.
inline std::string EncryptedDoc(const std::string& text) {
  DocOptions encrypted;
  encrypted.encrypted = true;
  return MakeDoc({{text, true}}, encrypted);
}

}  // namespace sarvo::office_testing

#endif  // SARVO_OFFICE_PARSE_DOC_PARSE_TESTING_OFFICE_BUILDER_H_
