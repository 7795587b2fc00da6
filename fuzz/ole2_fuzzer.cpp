// Fuzz target: the compound-file reader (header, FAT through the DIF chain, mini-FAT,
// directory, tree walk, name lookups and every stream's chain) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "office-parse/ole2/ole2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sarvo::ole2;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto ole = Ole::Open(MemorySource(bytes));
  if (!ole) return 0;
  (void)ole->ListDir();
  (void)ole->Walk();
  (void)ole->FindPath("ObjectPool/_1/WordDocument");
  if (const Lookup top = ole->Root(); top.entry) {
    for (const char* name : {"WordDocument", "Workbook", "PowerPoint Document", "ObjectPool"}) {
      (void)ole->FindChild(*top.entry, name, kTypeStream);
    }
  }
  const auto entries = ole->Entries();
  const File* root = Ole::RootOf(entries);
  char buf[700];
  // Entries whose chains overlap may each cover the whole file, and each ReadStream lists the
  // directory again: the entries and the bytes read for one input are bounded, so that an
  // input of a thousand such entries is not a timeout.
  const uint64_t budget = 16 * static_cast<uint64_t>(size) + (1 << 20);
  uint64_t read = 0;
  size_t visited = 0;
  for (const File& f : entries) {
    if (read > budget || ++visited > 256) break;
    if (auto whole = ole->ReadStream(f, size + 4096)) read += whole->size();
    StreamReader r = ole->OpenFile(f, root);
    r.Seek(f.Size / 2, 0);
    for (IoResult got; (got = r.Read(buf, sizeof buf)).ok();) read += got.count;
    r.Seek(-3, 1);
    (void)r.Read(buf, 10);
  }
  return 0;
}
