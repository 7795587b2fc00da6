// The texts of libzip's failures, shared by the office readers and the zip archive walk; a
// failure that is memory running out is thrown as std::bad_alloc instead.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_ZIPERROR_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_ZIPERROR_H_

#include <string>

struct zip;
struct zip_error;
struct zip_file;

namespace sarvo::docreaders::detail {

// libzip could not have memory, itself or in zlib below it (which it reports as zlib's error
// with zlib's code): memory ran out, which is no damage of the file read.
bool ZipOutOfMemory(const zip_error* error);
void ThrowIfZipOutOfMemory(const zip_error* error);

// The text of a failure that libzip reported in `error`, which is released. A failure with no
// error recorded is memory that ran out too (libzip records none only where its own allocation
// failed): all three throw std::bad_alloc for it.
std::string ZipErrorText(zip_error& error);

// The archive's last error, and a member's, after a call on it failed.
std::string ZipArchiveError(zip* archive);
std::string ZipFileError(zip_file* file);

}  // namespace sarvo::docreaders::detail

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_ZIPERROR_H_
