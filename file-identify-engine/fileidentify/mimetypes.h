// The content-type names that file identification reports. They are the names that the
// policy catalogue and the extraction dispatcher compare byte for byte.
#ifndef SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_MIMETYPES_H_
#define SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_MIMETYPES_H_

#include <string_view>

namespace sarvo::fileidentify {

// Documents.
inline constexpr std::string_view kMimePdf = "application/pdf";
inline constexpr std::string_view kMimeRtf = "text/rtf";
inline constexpr std::string_view kMimeDocx =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
inline constexpr std::string_view kMimeXlsx =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
inline constexpr std::string_view kMimePptx =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";
inline constexpr std::string_view kMimeOdt = "application/vnd.oasis.opendocument.text";
// A compound file of no more specific kind; Word documents and installers among them.
inline constexpr std::string_view kMimeOleStorage = "application/x-ole-storage";
inline constexpr std::string_view kMimeXls = "application/vnd.ms-excel";
inline constexpr std::string_view kMimePpt = "application/vnd.ms-powerpoint";

// Text and mark-up in UTF-8 (ASCII included). Text in another character set carries that
// character set's name instead, for example "text/plain; charset=utf-16le".
inline constexpr std::string_view kMimeTextUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kMimeHtmlUtf8 = "text/html; charset=utf-8";
inline constexpr std::string_view kMimeXmlUtf8 = "text/xml; charset=utf-8";
inline constexpr std::string_view kMimeJson = "application/json";

// Archives.
inline constexpr std::string_view kMimeZip = "application/zip";
inline constexpr std::string_view kMimeGzip = "application/gzip";
inline constexpr std::string_view kMimeTar = "application/x-tar";
inline constexpr std::string_view kMime7z = "application/x-7z-compressed";
inline constexpr std::string_view kMimeRar = "application/x-rar-compressed";
inline constexpr std::string_view kMimeBzip2 = "application/x-bzip2";
inline constexpr std::string_view kMimeXz = "application/x-xz";

// Images.
inline constexpr std::string_view kMimeBmp = "image/bmp";
inline constexpr std::string_view kMimeGif = "image/gif";
inline constexpr std::string_view kMimePng = "image/png";
inline constexpr std::string_view kMimeJpeg = "image/jpeg";
inline constexpr std::string_view kMimeTiff = "image/tiff";

// Anything else.
inline constexpr std::string_view kMimeOctetStream = "application/octet-stream";

}  // namespace sarvo::fileidentify

#endif  // SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_MIMETYPES_H_
