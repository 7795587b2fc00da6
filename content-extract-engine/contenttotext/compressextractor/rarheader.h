// A look at a RAR 5 archive's headers before libarchive reads it, for what libarchive does not
// tell or does not guard against:
//
// - A file whose extra area holds an encryption record: libarchive's RAR 5 reader does not
//   flag it, and hands out the encrypted bytes as the member's data.
// - A compressed file whose data, read block by block as libarchive reads it, could lead
//   libarchive past the end of that data: after the last block (or inside a block header that
//   straddles the end) libarchive takes the bytes that follow for one more block when the
//   decoded data falls short of the file's size, and its count of the bytes left then goes
//   below zero and asks for an allocation of nearly 2^64 bytes. Whether the data falls short
//   is known only once it is decoded, and the bytes after a sound member read as a block
//   header by chance (once in some hundreds of members), so such a member is not refused
//   here: the reader reads it with the archive's bytes ending at the end of its data.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_RARHEADER_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_RARHEADER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/sevenzheader.h"

namespace sarvo::compressextractor::detail {

// One file header of a RAR 5 archive that needs more than libarchive gives: encrypted or
// guarded.
struct Rar5File {
  uint64_t index = 0;      // its place among the archive's file headers
  std::string name;        // as stored (UTF-8)
  bool encrypted = false;  // its extra area holds an encryption record
  // When reading the file's data could lead libarchive past that data (above): the offset
  // from which libarchive is given no byte while it decodes the file; else 0.
  uint64_t guard_end = 0;
};

struct Rar5Layout {
  bool rar5 = false;   // the bytes begin with the RAR 5 signature
  bool solid = false;  // the main header marks the archive solid
  // The encrypted or guarded file headers, in archive order, up to the first header the look
  // could not walk (libarchive then stops at it or reports it itself). The others are only
  // counted, so that a dense archive costs no memory per file.
  std::vector<Rar5File> files;
  uint64_t file_count = 0;
  // True when some file has a guard_end.
  bool guarded = false;
};

// Walks the base headers of the RAR 5 archive at the start of `bytes`, each checked as
// libarchive checks it (its CRC-32), and the block headers of every compressed file's data.
// Reads only headers: a few bytes per header and per compressed block.
Rar5Layout WalkRar5(const ArchiveBytes& bytes);

}  // namespace sarvo::compressextractor::detail

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_RARHEADER_H_
