// The OCR task on Tesseract and Leptonica, with Tesseract's default data path and engine
// mode.
#include "task/ocrtask/ocrtask.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "task/taskio/taskio.h"

namespace sarvo::ocrtask {
namespace {

// Sends standard error to /dev/null while it lives.
class QuietStderr {
 public:
  // Flushes first so that text already buffered reaches the real standard error. Saves descriptor
  // 2 as a close-on-exec copy numbered 3 or above. Redirects only when both the copy and /dev/null
  // opened, so on failure standard error stays as it was.
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  // Flushes again so that anything buffered while quiet goes to /dev/null rather than appearing
  // after the restore; restores only when a copy was saved.
  ~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// The client: the engine handle and the image, both released at the end.
struct Client {
  std::unique_ptr<tesseract::TessBaseAPI> api;
  Pix* image = nullptr;
  // End runs only when an engine was made; the image is freed only when it was read.
  ~Client() {
    if (api) api->End();
    if (image != nullptr) pixDestroy(&image);
  }
};

std::string_view TrimLineEnds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Every failure returns an empty string, so the caller still prints one line end. Only Init is
// silenced, since that is where the language data loads.
std::string Recognise(Client& client, const char* bytes, int64_t count) {
  client.image = pixReadMem(reinterpret_cast<const l_uint8*>(bytes), static_cast<size_t>(count));
  if (client.image == nullptr) return {};
  int rc;
  {
    const QuietStderr quiet;
    rc = client.api->Init(nullptr, kLanguage, tesseract::OEM_DEFAULT);
  }
  if (rc != 0) return {};
  client.api->SetImage(client.image);
  if (client.api->Recognize(nullptr) != 0) return {};
  const std::unique_ptr<char[]> text(client.api->GetUTF8Text());
  if (!text) return {};
  // For example "\n\nabc\ndef\n" becomes "abc\ndef", and the inner line end is kept.
  return std::string(TrimLineEnds(text.get()));
}

}  // namespace

// The count is checked before any engine is made. The probe runs after the engine exists and just
// before the image is read.
void ProcessBuffer(const char* bytes, int64_t count) {
  if (count < 1) return;
  Client client;
  client.api.reset(new (std::nothrow) tesseract::TessBaseAPI());
  if (!client.api) return;
  taskio::RunReaderProbe();
  taskio::PrintText(Recognise(client, bytes, count));
}

}  // namespace sarvo::ocrtask
