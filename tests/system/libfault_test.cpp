// System test of the installed engine and worker when zlib, libzip or expat cannot have the
// memory they ask for (a preloaded library makes their functions fail as they fail then): a
// zip, a tar.gz and a DOCX, in process and in the worker, each fail as out of memory. None is
// recorded as scanned with its rows missing, none is deleted, and none is logged as damaged.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "tests/system/installed.h"
#include "tests/testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace pt = sarvo::policydb::testing;
using namespace std::chrono_literals;
using sarvo::systemtest::Column;
using sarvo::systemtest::InstallError;
using sarvo::systemtest::InstallRootPath;
using sarvo::testing::CountOf;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr char kOutOfMemory[] = "文件扫描时内存不足，文件未完成扫描: ";

// Writes the fixtures of this test into `dir`: zips of three deflated text members and of a
// stored then a deflated one, a tar.gz of two text members, and a DOCX; each line holds a
// value of the demo policy.
void MakeFixtures(const std::string& dir) {
  const std::string script =
      "import io, sys, tarfile, zipfile\n"
      "d = sys.argv[1]\n"
      "line = lambda i: ('记录 %d 身份证 110101199003077774 confidential\\n' % i).encode()\n"
      "with zipfile.ZipFile(d + '/three.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i in range(3): z.writestr('m%d.txt' % i, line(i) * 40)\n"
      "with zipfile.ZipFile(d + '/mixed.zip', 'w') as z:\n"
      "    z.writestr('stored.txt', line(1), zipfile.ZIP_STORED)\n"
      "    z.writestr('deflated.txt', line(2) * 40, zipfile.ZIP_DEFLATED)\n"
      "with tarfile.open(d + '/two.tar.gz', 'w:gz') as t:\n"
      "    for i in range(2):\n"
      "        data = line(i) * 40\n"
      "        info = tarfile.TarInfo('t%d.txt' % i)\n"
      "        info.size = len(data)\n"
      "        t.addfile(info, io.BytesIO(data))\n"
      "w = zipfile.ZipFile(d + '/report.docx', 'w', zipfile.ZIP_DEFLATED)\n" +
      sarvo::testing::DocxPackagePython() +
      "w.writestr('word/document.xml', '<?xml version=\"1.0\"?><w:document xmlns:w=\"http://"
      "schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>身份证 "
      "110101199003077774 confidential</w:t></w:r></w:p></w:body></w:document>')\n"
      "w.close()\n";
  const sarvo::testing::RunResult made =
      sarvo::testing::RunProgram({"python3", "-c", script, dir}, {}, sarvo::testing::kHangGuard);
  ASSERT_EQ(made.status, 0) << made.err;
}

struct FaultCase {
  const char* name;
  const char* file;       // of the fixtures
  const char* functions;  // SARVO_LIBFAULT
  const char* after;      // SARVO_LIBFAULT_AFTER, or nullptr
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class LibraryMemoryFaultTest : public sarvo::systemtest::InstalledRootTest,
                               public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's";
    ASSERT_FALSE(InstallRootPath().empty()) << InstallError();
    InstalledRootTest::SetUp();
    // Every file found is to be deleted: a file read only in part must stay.
    ASSERT_TRUE(pt::ExecSql(PolicyDb(),
                            "INSERT INTO dlp_response_rule_inused(id, policy_id, name, "
                            "rule_type_id, description) VALUES (9, 1, '删除文件', 6, 'Delete')"));
  }

  // Empties the scan task and writes the fixtures into a directory of their own for the run in
  // `mode`, which `dir` receives.
  void PrepareRun(const char* mode, std::string* dir) const {
    ASSERT_TRUE(
        pt::ExecSql(ScanTaskDb(), "DELETE FROM dlp_scan_task; DELETE FROM dlp_scan_task_filelist"));
    *dir = tree_ + "/" + mode;
    fs::create_directories(*dir);
    ASSERT_NO_FATAL_FAILURE(MakeFixtures(*dir));
  }

  sarvo::testing::RunResult RunEngine(const std::string& dir, const char* mode,
                                      const FaultCase* fault) const {
    sarvo::testing::EnvChanges env = {{"SARVO_CONTROL_DISCOVERY_ROOT", root_},
                                      {"LOGLEVEL", "info"},
                                      {"DEBUG", std::nullopt},
                                      {"ENABLE_PPROF", std::nullopt},
                                      {"ENABLE_PERFORMANCE_FIRST", "1"},
                                      {"USE_MULTIPROCESS_MODE", mode}};
    if (fault != nullptr) {
      env["LD_PRELOAD"] = SARVO_LIBFAULT_SHIM;
      env["SARVO_LIBFAULT"] = fault->functions;
      if (fault->after != nullptr) env["SARVO_LIBFAULT_AFTER"] = fault->after;
    }
    return sarvo::testing::RunProgram({root_ + "/bin/sarvo-control-discovery", "-path", dir,
                                       "-policy_ids", "1", "-tasktype", "3", "-batchsize", "1"},
                                      env, 120s);
  }

  std::string Status(const std::string& path) const {
    const std::vector<std::string> s = Column(
        ScanTaskDb(), "SELECT status FROM dlp_scan_task_filelist WHERE filepath = '" + path + "'");
    return s.empty() ? "" : s[0];
  }
  int64_t Rows(const std::string& path) const {
    return std::stoll(Column(
        IncidentDb(),
        "SELECT COUNT(*) FROM dlp_sensitive_incident_v2 WHERE filepath = '" + path + "'")[0]);
  }
};

TEST_P(LibraryMemoryFaultTest, TheFileFailsAsOutOfMemoryAndStays) {
  const FaultCase& c = GetParam();
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(std::string("USE_MULTIPROCESS_MODE=") + mode);
    std::string dir;
    ASSERT_NO_FATAL_FAILURE(PrepareRun(mode, &dir));
    const std::string path = dir + "/" + c.file;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path() != path) fs::remove(e.path());
    }
    const sarvo::testing::RunResult r = RunEngine(dir, mode, &c);
    const std::string log = TakeLog();
    ASSERT_FALSE(r.timed_out) << log;
    ASSERT_EQ(r.status, 0) << r.out << r.err << log;
    EXPECT_EQ(r.out.find("All tasks are completed."), std::string::npos) << r.out << log;
    EXPECT_GE(CountOf(log, kOutOfMemory + path), 1u) << log;
    EXPECT_NE(Status(path), "扫描完成");
    EXPECT_FALSE(Status(path).empty());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(Rows(path), 0);
    // Memory that ran out is not damage, nor an error that libzip did not record.
    for (const char* damage : {"No error", "Zlib error", "Malloc failure", "insufficient memory",
                               "分块读取压缩包的子文件出错", "Error opening of sub file",
                               "Error creating", "XML syntax", "XML parser"}) {
      EXPECT_EQ(CountOf(log, damage), 0u) << damage << "\n" << log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Functions, LibraryMemoryFaultTest,
    ::testing::Values(
        FaultCase{"zip_inflate", "three.zip", "inflateInit2_", nullptr},
        FaultCase{"zip_inflating", "three.zip", "inflate", nullptr},
        FaultCase{"zip_open", "three.zip", "zip_open_from_source,zip_fdopen", nullptr},
        FaultCase{"zip_second_member", "mixed.zip", "zip_fopen_index", "1"},
        FaultCase{"zip_deflated_member", "mixed.zip", "inflateInit2_", nullptr},
        FaultCase{"targz_inflate", "two.tar.gz", "inflateInit2_", nullptr},
        FaultCase{"docx_inflate", "report.docx", "inflateInit2_", nullptr},
        FaultCase{"docx_open", "report.docx", "zip_open_from_source,zip_fdopen", nullptr},
        FaultCase{"docx_xml", "report.docx", "XML_Parse", nullptr},
        FaultCase{"docx_parser", "report.docx", "XML_ParserCreate", nullptr}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// Without the failures the same files are read whole: each gives its rows, is recorded as
// scanned and deleted.
TEST_F(LibraryMemoryFaultTest, WithoutTheFailuresEachFileIsReadWholeAndDeleted) {
  for (const char* mode : {"0", "1"}) {
    SCOPED_TRACE(std::string("USE_MULTIPROCESS_MODE=") + mode);
    std::string dir;
    ASSERT_NO_FATAL_FAILURE(PrepareRun(mode, &dir));
    std::vector<std::string> paths;
    for (const auto& e : fs::directory_iterator(dir)) paths.push_back(e.path().string());
    const sarvo::testing::RunResult r = RunEngine(dir, mode, nullptr);
    const std::string log = TakeLog();
    ASSERT_EQ(r.status, 0) << r.out << r.err << log;
    EXPECT_NE(r.out.find("All tasks are completed."), std::string::npos) << r.out << log;
    for (const std::string& p : paths) {
      EXPECT_EQ(Status(p), "扫描完成") << p;
      EXPECT_GT(Rows(p), 0) << p;
      EXPECT_FALSE(fs::exists(p)) << p;
    }
  }
}

}  // namespace
