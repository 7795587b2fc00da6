// The engine's delegation against the real worker installed in a temporary root: every task
// in file mode and buffer mode through the engine's document socket gives the text that the
// engine's own readers give in process, on the reader fixtures and the shared corpus; a
// reader that crashes ends its worker, the engine logs the worker's error and goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/docreaders/testdata/reader_fixtures.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "content-extract-engine/contenttotext/imageextractor/ocr/ocr.h"
#include "office-parse/doc-parse/docparse.h"
#include "office-parse/doc-parse/olestorage.h"
#include "office-parse/doc-parse/testing/office_builder.h"
#include "office-parse/ppt-parse/pptparse.h"
#include "office-parse/xls-parse/xlsparse.h"
#include "office-parse/xls/testdata/biff_builder.h"
#include "utils/childproc/worker.h"
#include "utils/log/log.h"
#include "utils/utilfunc/diagnostics.h"
#include "utils/utilfunc/installroot.h"

namespace sarvo::docextractor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char kPdf[] = "application/pdf";
constexpr const char kDocx[] =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char kXlsx[] = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr const char kPptx[] =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";
constexpr const char kOdt[] = "application/vnd.oasis.opendocument.text";
constexpr const char kRtf[] = "text/rtf";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The four texts of one document: in process and through the worker, file and buffer road.
struct Texts {
  std::string here_file, here_buffer, worker_file, worker_buffer;
};

class WorkerDelegationTest : public reader_fixtures::ReaderFixturesTest {
 protected:
  static void SetUpTestSuite() {
    ReaderFixturesTest::SetUpTestSuite();
    root_ = fs::temp_directory_path() / ("sarvo-worker-root-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "log");
    fs::create_directories(root_ / "sock");
    fs::permissions(root_ / "sock", fs::perms::owner_all);
    // The worker as the build installs it.
    const std::string install = std::string("'") + SARVO_CMAKE + "' --install '" +
                                SARVO_BINARY_DIR + "' --prefix '" + root_.string() +
                                "' --component tasktransfer >/dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;
    ASSERT_TRUE(fs::is_regular_file(root_ / "bin" / "sarvo-tasktransfer"));
    setenv(utilfunc::kInstallRootEnv, root_.c_str(), 1);
    unsetenv("USE_MULTIPROCESS_MODE");
    unsetenv("SARVO_TASK_FAULT");
    // In sanitizer builds the leak check at the end of every one of the many short-lived
    // workers would double the run time; the readers' leaks are checked in process.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan == nullptr ? "" : asan) + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    log::Init();
    childproc::SetWorkerTimeLimit(60s);
    ASSERT_TRUE(Init().has_value());
    ASSERT_TRUE(multiprocessMode);
  }
  static void TearDownTestSuite() {
    Destroy();
    log::Destroy();
    multiprocessMode = false;
    unsetenv(utilfunc::kInstallRootEnv);
    fs::remove_all(root_);
    ReaderFixturesTest::TearDownTestSuite();
  }

  static Texts Extract(const std::string& path, const std::string& type) {
    const std::string bytes = ReadAll(path);
    const auto size = static_cast<int64_t>(bytes.size());
    const TextExtractor& ex = TextExtractorFactory(type);
    Texts t;
    t.here_file = ex.GetTextFromFile(path, size, type, 1).text;
    t.here_buffer = ex.GetTextFromBuffer(path, bytes, size, type, 1).text;
    int calls = 0;
    OnTextDetectHandler count = [&](const std::string&, int64_t, const std::string&,
                                    std::string_view, int64_t, const Context&) {
      ++calls;
      return extractor_interface::HandlerResult{};
    };
    t.worker_file = ex.GetTextFromFileWithCallback(path, size, type, 1, count, {}).text;
    t.worker_buffer = ex.GetTextFromBufferWithCallback(path, bytes, size, type, 1, count, {}).text;
    EXPECT_EQ(calls, 2) << path;
    return t;
  }

  // Extract over many documents at once, as the file tasks of a batch do; the texts come
  // back in the order of the documents.
  static std::vector<Texts> ExtractAll(
      const std::vector<std::pair<std::string, std::string>>& docs) {
    std::vector<Texts> out(docs.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrentDocuments; ++i) {
      threads.emplace_back([&] {
        for (size_t at = next++; at < docs.size(); at = next++) {
          out[at] = Extract(docs[at].first, docs[at].second);
        }
      });
    }
    for (auto& t : threads) t.join();
    return out;
  }

  // Checks that the worker's texts are the in-process texts (the worker's closing line end is
  // no part of them), or nothing at all when the document does not parse.
  static void ExpectSameText(const std::string& path, const Texts& t, bool parses) {
    SCOPED_TRACE(path);
    if (parses) {
      EXPECT_EQ(t.worker_file, t.here_file);
      EXPECT_EQ(t.worker_buffer, t.here_buffer);
    } else {
      EXPECT_EQ(t.here_file, "");
      EXPECT_EQ(t.worker_file, "");
      EXPECT_EQ(t.worker_buffer, "");
    }
  }

  static std::string Log() {
    std::string text;
    for (const auto& e : fs::directory_iterator(root_ / "log")) text += ReadAll(e.path());
    return text;
  }
  static bool Logged(const std::string& part) {
    std::string quoted = log::FormatValue(part);
    if (quoted.size() >= 2 && quoted.front() == '"') quoted = quoted.substr(1, quoted.size() - 2);
    return Log().find(quoted) != std::string::npos;
  }

  static constexpr int kConcurrentDocuments = 4;
  static inline fs::path root_;
};

TEST_F(WorkerDelegationTest, FixturesGiveTheInProcessText) {
  const struct {
    const char* name;
    const char* type;
    bool parses;
  } cases[] = {
      {"hello.pdf", kPdf, true},           {"encrypted_empty_user.pdf", kPdf, true},
      {"encrypted_user.pdf", kPdf, false}, {"notapdf.pdf", kPdf, false},
      {"hello.docx", kDocx, true},         {"hello.odt", kOdt, true},
      {"hello.rtf", kRtf, true},           {"corrupt.docx", kDocx, false},
      {"bomb.docx", kDocx, false},         {"hello.xlsx", kXlsx, true},
      {"abc.xlsx", kXlsx, true},           {"hello.pptx", kPptx, true},
      {"noslides.pptx", kPptx, true},      {"badslide.pptx", kPptx, true},
      {"corrupt.docx", kPptx, false},
  };
  std::vector<std::pair<std::string, std::string>> docs;
  for (const auto& c : cases) docs.emplace_back(Path(c.name), c.type);
  const std::vector<Texts> texts = ExtractAll(docs);
  for (size_t i = 0; i < docs.size(); ++i) {
    ExpectSameText(docs[i].first, texts[i], cases[i].parses);
  }
}

// The documented outputs of the tasks, byte for byte.
TEST_F(WorkerDelegationTest, TaskOutputs) {
  // Plain text given to the word-processing task comes back unchanged.
  const fs::path plain = root_ / "plain.txt";
  std::ofstream(plain, std::ios::binary) << "not a package 中文\n";
  const Texts p = Extract(plain.string(), kDocx);
  EXPECT_EQ(p.worker_file, "not a package 中文\n");
  EXPECT_EQ(p.worker_buffer, "not a package 中文\n");
  // Slides in slide-number order, each paragraph and each slide ended, in both modes.
  const Texts s = Extract(Path("hello.pptx"), kPptx);
  EXPECT_EQ(s.worker_file, "First slide\n第一页\n\nSecond & more\n\n");
  EXPECT_EQ(s.worker_buffer, "First slide\n第一页\n\nSecond & more\n\n");
  // A presentation without slides has no text: the worker's line end alone is none.
  const Texts none = Extract(Path("noslides.pptx"), kPptx);
  EXPECT_EQ(none.worker_file, "");
  EXPECT_EQ(none.worker_buffer, "");
  EXPECT_EQ(Extract(Path("hello.docx"), kDocx).worker_file,
            "Hello world\n客户姓名：张三\na\tb\ncell 1\n");
}

TEST_F(WorkerDelegationTest, CorpusDocumentsGiveTheInProcessText) {
  const fs::path corpus = fs::path(SARVO_SHARED_DIR) / "corpus";
  if (!fs::exists(corpus)) GTEST_SKIP() << "no shared corpus";
  const struct {
    const char* dir;
    const char* type;
  } kinds[] = {
      {"pdf", kPdf}, {"docx", kDocx}, {"odt", kOdt},
      {"rtf", kRtf}, {"xlsx", kXlsx}, {"pptx", kPptx},
  };
  std::vector<std::pair<std::string, std::string>> docs;
  for (const auto& k : kinds) {
    for (const auto& e : fs::directory_iterator(corpus / k.dir)) {
      if (e.path().extension() != ".txt") docs.emplace_back(e.path().string(), k.type);
    }
  }
  std::sort(docs.begin(), docs.end());
  const std::vector<Texts> texts = ExtractAll(docs);
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].first);
    const Texts& t = texts[i];
    // A document that the worker cannot parse gives nothing; in process it is empty too.
    EXPECT_EQ(t.worker_file, t.here_file);
    EXPECT_EQ(t.worker_buffer, t.here_buffer);
  }
  EXPECT_GT(docs.size(), 20u);
}

// The DOC, XLS and PPT tasks print what their reader returns for the same bytes: the text and
// a line end when it returns one, nothing when it fails. The reader's own diagnostic lines are
// never part of the text.
TEST_F(WorkerDelegationTest, OfficeDocumentsGiveTheReaderOutput) {
  using Reader = Result<std::string> (*)(std::string_view);
  struct Kind {
    const char* dir;
    const char* type;
    Reader reader;
  };
  const std::vector<Kind> kinds = {
      {"doc", "application/x-ole-storage", docparse::ProcessBuffer},
      {"xls", "application/vnd.ms-excel", xlsparse::ProcessBuffer},
      {"ppt", "application/vnd.ms-powerpoint", pptparse::ProcessBuffer},
  };
  std::vector<std::pair<std::string, std::string>> docs;
  std::vector<Reader> readers;
  const fs::path corpus = fs::path(SARVO_SHARED_DIR) / "corpus";
  for (const Kind& k : kinds) {
    std::vector<fs::path> files;
    if (fs::exists(corpus / k.dir)) {
      for (const auto& e : fs::directory_iterator(corpus / k.dir)) files.push_back(e.path());
    }
    // The committed documents of the readers' own tests, and something that is no document.
    for (const auto& e :
         fs::recursive_directory_iterator(fs::path(SARVO_SOURCE_DIR) / "office-parse")) {
      if (e.path().extension() == std::string(".") + k.dir) files.push_back(e.path());
    }
    files.push_back(Path("hello.docx"));
    for (const fs::path& f : files) {
      if (f.extension() == ".txt") continue;
      docs.emplace_back(f.string(), k.type);
      readers.push_back(k.reader);
    }
  }
  const std::vector<Texts> texts = ExtractAll(docs);
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].first);
    const std::string bytes = ReadAll(docs[i].first);
    const utilfunc::ScopedDiagnosticSink quiet([](std::string_view) {});
    const Result<std::string> text = readers[i](bytes);
    const std::string want = text ? *text : std::string();
    EXPECT_EQ(texts[i].worker_file, want);
    EXPECT_EQ(texts[i].worker_buffer, want);
    // Where the engine reads the document in process too, it gets the same text.
    if (text && !texts[i].here_file.empty()) {
      EXPECT_EQ(texts[i].here_file, *text);
    }
  }
}

// What a reader reports over the same document in this process: its diagnostic lines and its
// error, or its text.
struct Reported {
  std::vector<std::string> lines;
  Result<std::string> text;
};

template <typename Read>
Reported Report(Read read) {
  Reported r;
  const utilfunc::ScopedDiagnosticSink sink([&r](std::string_view l) { r.lines.emplace_back(l); });
  r.text = read();
  return r;
}

// A document whose reader fails gives no text, in worker mode and in process; in both the
// failure is logged with the file's path and the file is noted as not read whole. The
// readers' diagnostic lines are logged with the path too and never reach the text searched.
TEST_F(WorkerDelegationTest, ReaderFailuresAreLoggedWithTheFileAndNotedAsPartial) {
  using FileRead = Result<std::string> (*)(const std::string&);
  using BufferRead = Result<std::string> (*)(std::string_view);
  const struct {
    const char* name;
    const char* type;
    const char* upper;  // the format's word in the worker lines
    const char* lower;  // in the in-process lines
    std::string document;
    FileRead by_path;
    BufferRead by_bytes;
    bool fails;  // whether its reader fails
  } cases[] = {
      {"encrypted.doc", "application/x-ole-storage", "OLE", "ole",
       office_testing::EncryptedDoc("机密 secret"), docparse::ProcessFile, docparse::ProcessBuffer,
       true},
      {"encrypted.xls", "application/vnd.ms-excel", "XLS", "xls",
       biff_testing::EncryptedWorkbook(u"机密 secret"), xlsparse::ProcessFile,
       xlsparse::ProcessBuffer, true},
      {"damaged.xls", "application/vnd.ms-excel", "XLS", "xls", biff_testing::CutWorkbook(),
       xlsparse::ProcessFile, xlsparse::ProcessBuffer, true},
      {"noworkbook.xls", "application/vnd.ms-excel", "XLS", "xls",
       biff_testing::CompoundFileWithoutAWorkbook(), xlsparse::ProcessFile, xlsparse::ProcessBuffer,
       true},
      {"nostream.doc", "application/x-ole-storage", "OLE", "ole",
       cfb_testing::BuildStreams({{u"Other", std::string(700, 'o')}}), olestorage::ProcessFile,
       olestorage::ProcessBuffer, true},
      {"encrypted.ppt", "application/vnd.ms-powerpoint", "PPT", "ppt",
       office_testing::EncryptedPpt("机密 secret 13800138000"), pptparse::ProcessFile,
       pptparse::ProcessBuffer, true},
      // An office package encrypted by its writer: a compound file that identification names
      // no more than a compound file.
      {"encrypted.docx", "application/x-ole-storage", "OLE", "ole",
       cfb_testing::BuildStreams({{u"EncryptionInfo", std::string(700, 'i')},
                                  {u"EncryptedPackage", std::string(5000, 'p')}}),
       olestorage::ProcessFile, olestorage::ProcessBuffer, true},
  };
  fs::create_directories(root_ / "failing");
  std::vector<std::string> searched;
  OnTextDetectHandler keep = [&](const std::string&, int64_t, const std::string&,
                                 std::string_view text, int64_t, const Context&) {
    searched.emplace_back(text);
    return extractor_interface::HandlerResult{};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (root_ / "failing" / c.name).string();
    std::ofstream(path, std::ios::binary) << c.document;
    const auto size = static_cast<int64_t>(c.document.size());
    const TextExtractor& ex = TextExtractorFactory(c.type);
    // The worker reads the descriptor that the engine hands it, so both of its roads read bytes.
    const Reported bytes = Report([&] { return c.by_bytes(c.document); });
    const Reported file = Report([&] { return c.by_path(path); });
    ASSERT_EQ(bytes.text.has_value(), file.text.has_value());
    const bool fails = !bytes.text;
    ASSERT_EQ(fails, c.fails);
    std::string said;  // what the worker writes on standard error
    for (const std::string& l : bytes.lines) said += (said.empty() ? "" : "\n") + l;
    if (fails) said += (said.empty() ? "" : "\n") + bytes.text.error().message;
    // An encrypted document of every kind says so.
    if (std::string_view(c.name).starts_with("encrypted.")) {
      EXPECT_NE(said.find("加密文档"), std::string::npos) << said;
    }

    for (const bool buffer : {false, true}) {
      const std::string form = buffer ? "(buffer)" : "(file)";
      bool whole = false;
      std::string text;
      {
        const extractor_interface::ScopedReadRecord record;
        text =
            buffer
                ? ex.GetTextFromBufferWithCallback(path, c.document, size, c.type, 1, keep, {}).text
                : ex.GetTextFromFileWithCallback(path, size, c.type, 1, keep, {}).text;
        whole = record.whole();
      }
      EXPECT_EQ(text, "") << form;
      EXPECT_EQ(whole, !fails) << form;
      const std::string worker = std::string("执行sarvo-tasktransfer命令处理") + c.upper + form;
      EXPECT_TRUE(Logged(worker + (fails ? "任务出错: " : "任务诊断: ") + said + " " + path))
          << form << "\n"
          << Log();

      // In process: the same text, the failure and the diagnostics logged with the path.
      const Reported& here = buffer ? bytes : file;
      {
        const extractor_interface::ScopedReadRecord record;
        text = buffer ? ex.GetTextFromBuffer(path, c.document, size, c.type, 1).text
                      : ex.GetTextFromFile(path, size, c.type, 1).text;
        whole = record.whole();
      }
      EXPECT_EQ(text, "") << form;
      EXPECT_EQ(whole, !fails) << form;
      for (const std::string& l : here.lines) EXPECT_TRUE(Logged(l + " " + path)) << form << l;
      if (fails) {
        EXPECT_TRUE(Logged(std::string("Error parsing ") + c.lower +
                           (buffer ? " buffer: " : " file: ") + here.text.error().message + " " +
                           path))
            << form << "\n"
            << Log();
      }
    }
  }
  ASSERT_EQ(searched.size(), 2 * std::size(cases));
  for (const std::string& t : searched) {
    for (const char* line : {"加密文档", "Error creating xls reader:", "Error opening xls file:",
                             "no Workbook or Book stream"}) {
      EXPECT_EQ(t.find(line), std::string::npos) << line;
    }
  }
}

// The engine's OCR service hands an image to the worker's OCR task over the OCR socket and
// gets the recognised text back on its result channel.
TEST_F(WorkerDelegationTest, OcrServiceRecognisesThroughTheWorker) {
  setenv("OMP_THREAD_LIMIT", "1", 1);  // one recognition thread: spinning ones only slow it
  ASSERT_TRUE(ocr::Init(true).has_value());
  const std::string png = ReadAll(fs::path(SARVO_SOURCE_DIR) / "task/ocrtask/testdata/printed.png");
  ASSERT_TRUE(ocr::SubmitImage("/scan/printed.png", png, "image/png", {}).has_value());
  const std::optional<ocr::OcrTaskResult> result = ocr::OcrTaskResultChan().Receive();
  ocr::Destroy();
  unsetenv("OMP_THREAD_LIMIT");
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->Error.has_value()) << result->Error->message;
  EXPECT_EQ(result->ImagePath, "/scan/printed.png");
  EXPECT_NE(result->Text.find("敏感数据发现"), std::string::npos) << result->Text;
  EXPECT_NE(result->Text.find("SARVO 2024"), std::string::npos) << result->Text;
}

// A reader that crashes ends its worker with a failure: the document yields no text, the
// worker's standard error is logged, and the next document is served as usual. An exception
// that a reader throws is its failure; a worker that ends by a signal (SIGSEGV, SIGABRT: a
// library whose allocation failed) has ended for lack of memory. The PDF task catches its
// faults and reports them: its worker ends with status 1 and the fault on standard error, and
// the engine logs the failed read with the document's path.
TEST_F(WorkerDelegationTest, ReaderFaults) {
  using extractor_interface::ReadOutcome;
  const fs::path worker = root_ / "bin" / "sarvo-tasktransfer";
  const fs::path installed = root_ / "bin" / "sarvo-tasktransfer.installed";
  fs::rename(worker, installed);
  fs::create_symlink(SARVO_FAULT_WORKER, worker);
  const std::string docx = Path("hello.docx");
  const std::string docx_bytes = Bytes("hello.docx");
  const std::string pdf = Path("hello.pdf");
  const std::string pdf_bytes = Bytes("hello.pdf");
  const std::string pptx = Path("hello.pptx");
  const struct {
    const char* fault;
    const char* format;  // the format word of the messages
    bool buffer;
    std::function<std::string()> extract;
    ReadOutcome outcome;
  } cases[] = {
      {"throw", "DOCX", false, [&] { return docxGetTextFromFile(docx, 1, kDocx).text; },
       ReadOutcome::kFailed},
      {"segv", "XLSX", true,
       [&] { return xlsxGetTextFromBuffer("/scan/a.zip", Bytes("hello.xlsx"), 1, kXlsx).text; },
       ReadOutcome::kOutOfMemory},
      {"segv", "DOCX", false, [&] { return docxGetTextFromFile(docx, 1, kDocx).text; },
       ReadOutcome::kOutOfMemory},
      {"abort", "PPTX", false, [&] { return pptxGetTextFromFile(pptx, 1, kPptx).text; },
       ReadOutcome::kOutOfMemory},
      {"abort", "PDF", true,
       [&] { return pdfGetTextFromBuffer("/scan/a.zip", pdf_bytes, 1, kPdf).text; },
       ReadOutcome::kOutOfMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.format);
    setenv("SARVO_TASK_FAULT", c.fault, 1);
    const extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(c.extract(), "");
    EXPECT_EQ(record.outcome(), c.outcome);
    EXPECT_TRUE(Logged(std::string("执行sarvo-tasktransfer命令处理") + c.format +
                       (c.buffer ? "(buffer)" : "(file)") + "任务出错: reader fault: " + c.fault));
  }
  EXPECT_EQ(QueueFigures(DelegatedFormat::kXlsx).length, 0u);
  // The exception is the reader's failure, told with its text.
  EXPECT_TRUE(
      Logged("执行sarvo-tasktransfer命令处理DOCX(file)任务出错: reader fault: throw\n"
             "reader fault: broken reader " +
             docx))
      << Log();
  EXPECT_FALSE(Logged("terminate called"));
  const struct {
    const char* fault;
    std::string said;  // the PDF task's line after the probe's own
  } pdf_cases[] = {
      {"throw", "pdf reader fault: broken reader"},
      {"segv", "pdf reader fault: signal: segmentation fault"},
  };
  for (const auto& c : pdf_cases) {
    SCOPED_TRACE(c.fault);
    setenv("SARVO_TASK_FAULT", c.fault, 1);
    EXPECT_EQ(pdfGetTextFromFile(pdf, 1, kPdf).text, "");
    EXPECT_EQ(pdfGetTextFromBuffer("/scan/a.zip", pdf_bytes, 1, kPdf).text, "");
    const std::string said = std::string("任务出错: reader fault: ") + c.fault + "\n" + c.said;
    EXPECT_TRUE(Logged("执行sarvo-tasktransfer命令处理PDF(file)" + said + " " + pdf)) << Log();
    EXPECT_TRUE(Logged("执行sarvo-tasktransfer命令处理PDF(buffer)" + said + " /scan/a.zip"));
  }

  // The engine goes on: without the fault the same worker gives the text again.
  unsetenv("SARVO_TASK_FAULT");
  EXPECT_EQ(docxGetTextFromFile(docx, 1, kDocx).text,
            "Hello world\n客户姓名：张三\na\tb\ncell 1\n");
  EXPECT_EQ(docxGetTextFromBuffer("/scan/a.zip", docx_bytes, 1, kDocx).text,
            "Hello world\n客户姓名：张三\na\tb\ncell 1\n");
  EXPECT_NE(pdfGetTextFromFile(pdf, 1, kPdf).text, "");
  fs::remove(worker);
  fs::rename(installed, worker);
}

// A document whose text the worker's reader cut (at the document text limit) gives the text
// that was read, and the file's read is partial, in file mode and in buffer mode, as when the
// engine reads the document in process; a document read whole stays whole.
TEST_F(WorkerDelegationTest, CutTextIsNotedAsPartial) {
  using extractor_interface::ReadOutcome;
  constexpr const char kOle[] = "application/x-ole-storage";
  const fs::path worker = root_ / "bin" / "sarvo-tasktransfer";
  const fs::path installed = root_ / "bin" / "sarvo-tasktransfer.installed";
  fs::rename(worker, installed);
  fs::create_symlink(SARVO_FAULT_WORKER, worker);
  fs::create_directories(root_ / "cut");
  const std::string path = (root_ / "cut" / "plain.doc").string();
  const std::string bytes = office_testing::MakeDoc({{"word 13800138000", true}});
  std::ofstream(path, std::ios::binary) << bytes;
  const auto size = static_cast<int64_t>(bytes.size());
  const struct {
    const char* fault;  // SARVO_TASK_FAULT, or nullptr
    ReadOutcome outcome;
  } cases[] = {{"cut", ReadOutcome::kPartial}, {nullptr, ReadOutcome::kWhole}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault == nullptr ? "whole" : c.fault);
    if (c.fault == nullptr) {
      unsetenv("SARVO_TASK_FAULT");
    } else {
      setenv("SARVO_TASK_FAULT", c.fault, 1);
    }
    for (const bool buffer : {false, true}) {
      SCOPED_TRACE(buffer ? "buffer" : "file");
      const extractor_interface::ScopedReadRecord record;
      const std::string text = buffer ? oleGetTextFromBuffer(path, bytes, size, kOle).text
                                      : oleGetTextFromFile(path, size, kOle).text;
      EXPECT_NE(text.find("word 13800138000"), std::string::npos) << text;
      EXPECT_EQ(record.outcome(), c.outcome);
    }
  }
  // The worker's line for the cut is no diagnostic of the document.
  EXPECT_FALSE(Logged("任务诊断: " + std::string(childproc::kWorkerPartialReadLine))) << Log();
  unsetenv("SARVO_TASK_FAULT");
  fs::remove(worker);
  fs::rename(installed, worker);
}

// A compound file is read as the applications read it, in process and by the worker: its
// streams are found by the directory's own search (a decoy of the same name elsewhere in the
// tree is not taken), and one that identification could only call a compound file is read by
// the reader of the stream its root storage holds.
TEST_F(WorkerDelegationTest, CompoundFilesAreReadByTheReaderOfTheirStream) {
  constexpr const char kOle[] = "application/x-ole-storage";
  constexpr const char kXls[] = "application/vnd.ms-excel";
  const std::string book = biff_testing::Workbook(biff_testing::Sst({u"身份证 110101199003077777"}),
                                                  {{u"S", biff_testing::LabelSst(0, 0, 0)}});
  std::string current_user(20, '\0');
  cfb_testing::Put32(current_user, 0, 20);
  const std::string slides = office_testing::Slide(
      office_testing::TextShape(office_testing::CharsAtom("机密 13800138000")));
  const struct {
    const char* name;
    const char* type;
    std::string document;
    std::string want;
  } cases[] = {
      {"decoy.xls", kXls, cfb_testing::BuildWithDecoy(u"Workbook", book, ""),
       "身份证 110101199003077777"},
      {"decoy-ole.xls", kOle, cfb_testing::BuildWithDecoy(u"Workbook", book, ""),
       "身份证 110101199003077777"},
      {"wide.xls", kOle, cfb_testing::BuildAfterFillers({{u"Workbook", book}}, 598),
       "身份证 110101199003077777"},
      {"wide.ppt", kOle,
       cfb_testing::BuildAfterFillers(
           {{u"Current User", current_user}, {u"PowerPoint Document", slides}}, 598),
       "机密 13800138000"},
      {"plain.doc", kOle, office_testing::MakeDoc({{"word 13800138000", true}}),
       "word 13800138000"},
  };
  fs::create_directories(root_ / "compound");
  for (const auto& c : cases) {
    const std::string path = (root_ / "compound" / c.name).string();
    std::ofstream(path, std::ios::binary) << c.document;
    const Texts t = Extract(path, c.type);
    SCOPED_TRACE(c.name);
    for (const std::string* text :
         {&t.here_file, &t.here_buffer, &t.worker_file, &t.worker_buffer}) {
      EXPECT_NE(text->find(c.want), std::string::npos) << *text;
    }
    ExpectSameText(path, t, true);
  }
}

}  // namespace
}  // namespace sarvo::docextractor
