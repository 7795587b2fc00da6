// The texts of libzip's failures, memory that ran out thrown as std::bad_alloc.
#include "content-extract-engine/contenttotext/docreaders/ziperror.h"

#include <zip.h>
#include <zlib.h>

#include <new>

namespace sarvo::docreaders::detail {

bool ZipOutOfMemory(const zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  return code == ZIP_ER_MEMORY ||
         (code == ZIP_ER_ZLIB && zip_error_code_system(error) == Z_MEM_ERROR);
}

void ThrowIfZipOutOfMemory(const zip_error_t* error) {
  if (ZipOutOfMemory(error)) throw std::bad_alloc();
}

namespace {

// A call of libzip failed without recording why. For the calls made here (on indices that the
// archive holds) it does so only where an allocation of its own failed on a way that has no
// error to fill in, so this too is taken for memory that ran out.
bool NothingRecorded(const zip_error_t* error) { return zip_error_code_zip(error) == ZIP_ER_OK; }

}  // namespace

std::string ZipErrorText(zip_error_t& error) {
  if (ZipOutOfMemory(&error) || NothingRecorded(&error)) {
    zip_error_fini(&error);
    throw std::bad_alloc();
  }
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string ZipArchiveError(zip_t* archive) {
  const zip_error_t* error = zip_get_error(archive);
  if (ZipOutOfMemory(error) || NothingRecorded(error)) throw std::bad_alloc();
  return zip_strerror(archive);
}

std::string ZipFileError(zip_file_t* file) {
  const zip_error_t* error = zip_file_get_error(file);
  if (ZipOutOfMemory(error) || NothingRecorded(error)) throw std::bad_alloc();
  return zip_file_strerror(file);
}

}  // namespace sarvo::docreaders::detail
