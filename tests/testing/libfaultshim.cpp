// A library to preload (LD_PRELOAD) into the engine or the document worker: the functions of
// zlib, libzip and expat named in SARVO_LIBFAULT (separated by commas) fail as each library
// fails when its own allocations fail, so that the tests can show what a program makes of
// such a failure.
//   inflateInit2_, inflateInit_, inflate   Z_MEM_ERROR
//   zip_open_from_source, zip_fdopen         NULL, with ZIP_ER_MEMORY
//   zip_fopen_index                          NULL, with ZIP_ER_MEMORY as the archive's error
//   XML_ParserCreate                         NULL
//   XML_Parse                                XML_STATUS_ERROR; XML_GetErrorCode then gives
//                                            XML_ERROR_NO_MEMORY for that parser
// SARVO_LIBFAULT_AFTER=n lets the first n calls of each named function through. Every other
// call goes to the library itself.
#include <dlfcn.h>
#include <expat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

enum Function {
  kInflateInit2,
  kInflateInit,
  kInflate,
  kZipOpenFromSource,
  kZipFdopen,
  kZipFopenIndex,
  kXmlParserCreate,
  kXmlParse,
  kFunctionCount,
};

constexpr const char* kNames[kFunctionCount] = {
    "inflateInit2_", "inflateInit_",    "inflate",          "zip_open_from_source",
    "zip_fdopen",    "zip_fopen_index", "XML_ParserCreate", "XML_Parse",
};

struct Settings {
  bool failing[kFunctionCount] = {};
  long after = 0;

  Settings() {
    const char* list = std::getenv("SARVO_LIBFAULT");
    std::string_view rest = list == nullptr ? "" : list;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      for (int f = 0; f < kFunctionCount; ++f) {
        if (name == kNames[f]) failing[f] = true;
      }
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
    if (const char* after_text = std::getenv("SARVO_LIBFAULT_AFTER")) {
      after = std::strtol(after_text, nullptr, 10);
    }
  }
};

const Settings& TheSettings() {
  static const Settings settings;
  return settings;
}

// True when this call of `f` is to fail.
bool Fails(Function f) {
  static std::atomic<long> calls[kFunctionCount];
  const Settings& s = TheSettings();
  if (!s.failing[f]) return false;
  return calls[f].fetch_add(1) >= s.after;
}

// The library's own function; a library that cannot be found ends the program at once.
template <typename Fn>
Fn Real(const char* name) {
  void* f = ::dlsym(RTLD_NEXT, name);
  if (f == nullptr) {
    static constexpr char kLost[] = "libfaultshim: a function of the library is not found\n";
    [[maybe_unused]] const ssize_t w = ::write(2, kLost, sizeof kLost - 1);
    std::abort();
  }
  return reinterpret_cast<Fn>(f);
}
template <typename Fn>
Fn Real(Function f) {
  return Real<Fn>(kNames[f]);
}

thread_local XML_Parser failed_parser = nullptr;

}  // namespace

extern "C" {

int inflateInit2_(z_streamp strm, int window_bits, const char* version, int stream_size) {
  if (Fails(kInflateInit2)) {
    strm->msg = nullptr;
    return Z_MEM_ERROR;
  }
  static const auto real = Real<int (*)(z_streamp, int, const char*, int)>(kInflateInit2);
  return real(strm, window_bits, version, stream_size);
}

int inflateInit_(z_streamp strm, const char* version, int stream_size) {
  if (Fails(kInflateInit)) {
    strm->msg = nullptr;
    return Z_MEM_ERROR;
  }
  static const auto real = Real<int (*)(z_streamp, const char*, int)>(kInflateInit);
  return real(strm, version, stream_size);
}

int inflate(z_streamp strm, int flush) {
  if (Fails(kInflate)) return Z_MEM_ERROR;
  static const auto real = Real<int (*)(z_streamp, int)>(kInflate);
  return real(strm, flush);
}

zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
  if (Fails(kZipOpenFromSource)) {
    zip_error_set(error, ZIP_ER_MEMORY, 0);
    return nullptr;
  }
  static const auto real = Real<zip_t* (*)(zip_source_t*, int, zip_error_t*)>(kZipOpenFromSource);
  return real(source, flags, error);
}

zip_t* zip_fdopen(int fd, int flags, int* errorp) {
  if (Fails(kZipFdopen)) {
    if (errorp != nullptr) *errorp = ZIP_ER_MEMORY;
    return nullptr;
  }
  static const auto real = Real<zip_t* (*)(int, int, int*)>(kZipFdopen);
  return real(fd, flags, errorp);
}

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  if (Fails(kZipFopenIndex)) {
    zip_error_set(zip_get_error(archive), ZIP_ER_MEMORY, 0);
    return nullptr;
  }
  static const auto real = Real<zip_file_t* (*)(zip_t*, zip_uint64_t, zip_flags_t)>(kZipFopenIndex);
  return real(archive, index, flags);
}

XML_Parser XML_ParserCreate(const XML_Char* encoding) {
  if (Fails(kXmlParserCreate)) return nullptr;
  static const auto real = Real<XML_Parser (*)(const XML_Char*)>(kXmlParserCreate);
  return real(encoding);
}

enum XML_Status XML_Parse(XML_Parser parser, const char* s, int len, int is_final) {
  if (Fails(kXmlParse)) {
    failed_parser = parser;
    return XML_STATUS_ERROR;
  }
  if (parser == failed_parser) failed_parser = nullptr;
  static const auto real = Real<enum XML_Status (*)(XML_Parser, const char*, int, int)>(kXmlParse);
  return real(parser, s, len, is_final);
}

enum XML_Error XML_GetErrorCode(XML_Parser parser) {
  if (parser != nullptr && parser == failed_parser) return XML_ERROR_NO_MEMORY;
  static const auto real = Real<enum XML_Error (*)(XML_Parser)>("XML_GetErrorCode");
  return real(parser);
}

}  // extern "C"
