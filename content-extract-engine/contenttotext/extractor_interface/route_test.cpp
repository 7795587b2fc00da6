// The content-type classification: the image and archive tables, trimming, and the document
// test asked only for the types that the tables do not name.
#include "content-extract-engine/contenttotext/extractor_interface/route.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sarvo::extractor_interface {
namespace {

// Each case records what the document test was asked. This shows that the tables are consulted
// first and that the test only ever receives the trimmed key.
TEST(RouteTest, TablesFirstThenTheDocumentTest) {
  const struct {
    const char* type;
    Route route;
    const char* asked;  // the type the document test is given; null when it is not asked
  } cases[] = {
      {"image/bmp", Route::kImage, nullptr},
      {"image/gif", Route::kImage, nullptr},
      {"image/png", Route::kImage, nullptr},
      {"image/jpeg", Route::kImage, nullptr},
      {"image/tiff", Route::kImage, nullptr},
      {"application/zip", Route::kArchive, nullptr},
      {"application/gzip", Route::kArchive, nullptr},
      {"application/x-tar", Route::kArchive, nullptr},
      {"application/x-7z-compressed", Route::kArchive, nullptr},
      {"application/rar", Route::kArchive, nullptr},
      {"application/x-rar", Route::kArchive, nullptr},
      {"application/x-rar-compressed", Route::kArchive, nullptr},
      {" \timage/png\n", Route::kImage, nullptr},
      {"\u3000application/zip", Route::kArchive, nullptr},
      {"application/pdf", Route::kDocument, "application/pdf"},
      {" application/pdf ", Route::kDocument, "application/pdf"},
      {"Application/Zip", Route::kNone, "Application/Zip"},
      {"image/webp", Route::kNone, "image/webp"},
      {"", Route::kNone, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // The lambda and its vector are made again for each case, so asked holds only this case's
    // calls. Only "application/pdf" counts as a document.
    const auto is_document = [&](std::string_view key) {
      asked.emplace_back(key);
      return key == "application/pdf";
    };
    EXPECT_EQ(RouteOf(c.type, is_document), c.route) << c.type;
    // For a table type, RouteOf returns before calling is_document. Any other type must reach it
    // exactly once, already trimmed: " application/pdf " arrives as "application/pdf".
    // "Application/Zip" arrives unchanged, because the table compare is case-sensitive.
    if (c.asked == nullptr) {
      EXPECT_TRUE(asked.empty()) << c.type;
    } else {
      EXPECT_EQ(asked, std::vector<std::string>{c.asked}) << c.type;
    }
  }
}

// TableRoute and ArchiveKindOf do no trimming, so " image/tiff" and "application/zip " miss.
// RouteOf therefore trims before it looks anything up.
TEST(RouteTest, TablesCompareExactly) {
  EXPECT_EQ(TableRoute("application/x-tar"), Route::kArchive);
  EXPECT_EQ(TableRoute("image/tiff"), Route::kImage);
  EXPECT_EQ(TableRoute(" image/tiff"), Route::kNone);
  EXPECT_EQ(TableRoute("application/pdf"), Route::kNone);
  const struct {
    const char* type;
    std::optional<ArchiveKind> kind;
  } cases[] = {
      {"application/zip", ArchiveKind::kZip},
      {"application/gzip", ArchiveKind::kGzip},
      {"application/x-tar", ArchiveKind::kTar},
      {"application/x-7z-compressed", ArchiveKind::k7z},
      {"application/rar", ArchiveKind::kRar},
      {"application/x-rar", ArchiveKind::kRar},
      {"application/x-rar-compressed", ArchiveKind::kRar},
      {"application/zip ", std::nullopt},
      {"image/png", std::nullopt},
      {"application/pdf", std::nullopt},
  };
  // All three rar spellings give the same kRar. A type outside the archive table gives nothing,
  // even an image type that TableRoute does know.
  for (const auto& c : cases) EXPECT_EQ(ArchiveKindOf(c.type), c.kind) << c.type;
}

}  // namespace
}  // namespace sarvo::extractor_interface
