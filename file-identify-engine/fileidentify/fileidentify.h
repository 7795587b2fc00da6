// Content-based file type identification: the MIME type and usual extension of a file or a
// buffer, judged on its leading bytes by our own signature table.
#ifndef SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_FILEIDENTIFY_H_
#define SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_FILEIDENTIFY_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "file-identify-engine/fileidentify/mimetypes.h"

namespace sarvo::fileidentify {

// The outcome of one identification.
struct Identification {
  // The content type (mimetypes.h), empty when a file could not be read.
  std::string mime_type;
  // The type's usual extension with its leading dot (".pdf"), empty where the type has none
  // or where the file name should decide (plain text, a compound file of no specific kind,
  // unknown binary data).
  std::string extension;
  // How long the identification took, as a duration text ("12.5µs"); for log lines.
  std::string elapsed;
};

// Identifies bytes from their first limits::kIdentifyWindow bytes (all of them when
// shorter). For a compound (OLE2) file the directory that its header points to may be read
// further into the buffer, at most limits::kOleDirectoryReadLimit bytes more, and for a zip
// whose window ends inside a member its central directory at the buffer's end (at most
// limits::kZipDirectoryReadLimit bytes of it). Bytes that begin with a run of NUL bytes and are
// no binary format are named by the window that follows the run, however long the run:
// text when it is text holding no NUL byte, binary data otherwise.
// Thread-safe; keeps no state.
Identification IdentifyFromBuffer(std::string_view bytes);

// How many leading bytes IdentifyFromBuffer looks at for content that begins with head (the
// bytes read so far): limits::kIdentifyWindow, or, past a leading run of NUL bytes, the run
// and the window after it. A reader that hands a stream's first bytes to identification
// reads until it holds this many (asking again as it grows) or the stream ends, letting go of
// the bytes that IdentifyPassableHead names as it goes. The compound-file directory is not
// counted.
size_t IdentifyHeadSize(std::string_view head);

// How many of the first bytes of head (a stream's first bytes) a reader may let go of
// without changing how the stream is identified: the part of a leading run of NUL bytes
// before its last limits::kIdentifyWindow bytes (content that begins with a whole window of
// NUL bytes is named by what follows the run alone). A reader that drops them holds at most a
// window of the run however long it is.
size_t IdentifyPassableHead(std::string_view head);

// Identifies the file at path the same way. The file is opened once, without following a
// symbolic link and without blocking, and must be a regular file; a path that a scan root
// holds (utilfunc::GetScanRoots) is resolved below the longest such root with no link followed
// anywhere there (utilfunc::OpenBelowRoot). The window and a compound file's directory are
// read from that one descriptor (a zip's central directory too, as for IdentifyFromBuffer),
// and past a leading run of NUL bytes of any length the window after it: a sparse file's
// holes are passed over with SEEK_DATA, stored zero bytes read in steps. When the file cannot be
// opened or read, logs "识别文件类型错误:" with the error and returns an empty type and extension.
// Thread-safe; keeps no state.
Identification IdentifyFromFile(const std::string& path);

}  // namespace sarvo::fileidentify

#endif  // SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_FILEIDENTIFY_H_
