// Fuzz target: the XLS workbook reader and its text. A compound file is read as it is; any
// other input becomes the "Workbook" stream of a compound file, so that the record walk, the
// shared strings and the sheet walks see arbitrary records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "office-parse/ole2/testdata/cfb_builder.h"
#include "office-parse/xls-parse/xlsparse.h"
#include "office-parse/xls/xls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sarvo;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") != 0) {
    bytes = cfb_testing::BuildStreams({{u"Workbook", bytes}});
  }
  auto wb = xls::WorkBook::OpenReader(ole2::MemorySource(bytes), "utf-8");
  if (!wb || !*wb) return 0;
  (*wb)->SetDiagnostics([](std::string_view) {});
  bool cut = false;
  (void)xlsparse::detail::WorkbookText(**wb, 64 << 20, &cut);
  (void)(*wb)->ReadAllCells(1000);
  for (int i = 0; i < (*wb)->NumSheets(); ++i) {
    xls::WorkSheet* s = (*wb)->GetSheet(i);
    (void)s->RowTexts(0);
    (void)s->RowTexts(s->MaxRow());
  }
  return 0;
}
