#include "dbagent/querylog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "log/log.h"

namespace qm::dbagent {
namespace {

TEST(QueryLogTest, FieldsBeginningWithWhiteSpaceAreQuoted) {
  struct Case {
    std::string_view field;
    bool quoted;
  };
  const Case cases[] = {
      {" a", true},
      {"\va", true},
      {"\fa", true},
      {"\xc2\x85z", true},      // U+0085
      {"\xc2\xa0z", true},      // U+00A0
      {"\xe1\x9a\x80z", true},  // U+1680
      {"\xe2\x80\x80z", true},  // U+2000
      {"\xe2\x80\x8az", true},  // U+200A
      {"\xe2\x80\xa8z", true},  // U+2028
      {"\xe2\x80\xa9z", true},  // U+2029
      {"\xe2\x80\xafz", true},  // U+202F
      {"\xe2\x81\x9fz", true},  // U+205F
      {"\xe3\x80\x80z", true},  // U+3000
      {"\xc2\xa0", true},       // nothing but white space
      {"\xe3\x80\x80   ", true},
      // White space elsewhere, and lead characters that are not white space.
      {"a\xc2\xa0", false},
      {"a\xe3\x80\x80z", false},
      {"\xe2\x80\x8bz", false},  // U+200B, a format character
      {"\xef\xbb\xbfz", false},  // U+FEFF
      {"\xc3\xa9t\xc3\xa9", false},
      // Bytes that are not UTF-8, even those that end a white-space character.
      {"\xa0z", false},
      {"\xc2", false},
      {"\xe3\x80", false},
      {"\xff ", false},
  };
  for (const auto& c : cases) {
    std::string out;
    const std::string_view row[] = {"1", c.field};
    AppendCsvRow(out, row);
    const std::string want = c.quoted ? "\"" + std::string(c.field) + "\"" : std::string(c.field);
    EXPECT_EQ(out, "1," + want + "\n") << ::testing::PrintToString(std::string(c.field));
  }
  std::string out;
  const std::string_view row[] = {"\xc2\xa0say \"hi\""};
  AppendCsvRow(out, row);
  EXPECT_EQ(out, "\"\xc2\xa0say \"\"hi\"\"\"\n");
}

// A file in a directory of its own, removed at the end.
struct TempFile {
  TempFile()
      : dir(std::filesystem::temp_directory_path() /
            ("qm-querylog-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        path((std::filesystem::create_directories(dir), dir / "q.csv").string()) {}
  ~TempFile() { std::filesystem::remove_all(dir); }
  std::string Read() const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir;
  std::string path;
};

int countLines(const log::MemoryWriter& log, std::string_view part) {
  int n = 0;
  for (const auto& l : log.Lines()) n += l.find(part) != std::string::npos;
  return n;
}

constexpr std::string_view kDropWarning = "rows are dropped until the file takes writes again";

// Points the writer's descriptor at /dev/full and back, as a disk that
// fills and is then cleared.
class FillingDisk {
 public:
  explicit FillingDisk(const std::string& path) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == path) fd_ = std::stoi(e.path().filename());
    }
    file_ = ::dup(fd_);
    full_ = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  }
  ~FillingDisk() {
    ::close(file_);
    ::close(full_);
  }
  bool Found() const { return fd_ >= 0 && file_ >= 0 && full_ >= 0; }
  void Fill() { ::dup2(full_, fd_); }
  void Clear() { ::dup2(file_, fd_); }

 private:
  int fd_ = -1, file_ = -1, full_ = -1;
};

TEST(QueryLogTest, AFullDiskBoundsTheBuffer) {
  auto mem = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scope(mem);
  TempFile file;
  auto w = QueryLogWriter::Open(file.path, 64);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  FillingDisk disk(file.path);
  ASSERT_TRUE(disk.Found());
  disk.Fill();
  const std::string_view row[] = {"a", "b"};  // 4 bytes a row
  int refused = 0;
  for (int i = 0; i < 10'000; ++i) refused += !(*w)->WriteRow(row);
  // The 16th row fills the buffer and its write fails; the rows are held,
  // every later one is dropped.
  EXPECT_EQ((*w)->Buffered(), 64u);
  EXPECT_EQ((*w)->Dropped(), 10'000u - 16);
  EXPECT_EQ(refused, 10'000 - 16);
  for (int tick = 0; tick < 3; ++tick) {
    auto st = (*w)->Flush();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("No space left on device"), std::string::npos);
    EXPECT_FALSE((*w)->WriteRow(row));
  }
  EXPECT_EQ((*w)->Buffered(), 64u);
  EXPECT_EQ(countLines(*mem, kDropWarning), 1) << mem->Text();
  EXPECT_EQ(countLines(*mem, "WARN"), 1) << mem->Text();
}

TEST(QueryLogTest, RowsTooLongForTheBufferStillGoOut) {
  TempFile file;
  {
    auto w = QueryLogWriter::Open(file.path, 8);
    ASSERT_TRUE(w.has_value());
    const std::string big(100, 'x');
    const std::string_view row[] = {big};
    EXPECT_TRUE((*w)->WriteRow(row));
    EXPECT_EQ((*w)->Buffered(), 0u);
  }
  EXPECT_EQ(file.Read(), std::string(100, 'x') + "\n");
}

TEST(QueryLogTest, EachFailureSpellWarnsOnceAndCountsItsDrops) {
  auto mem = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput scope(mem);
  TempFile file;
  auto w = QueryLogWriter::Open(file.path, 8);
  ASSERT_TRUE(w.has_value());
  FillingDisk disk(file.path);
  ASSERT_TRUE(disk.Found());
  auto write = [&](std::string_view f) {
    const std::string_view row[] = {f};
    return bool((*w)->WriteRow(row));
  };

  disk.Fill();
  EXPECT_TRUE(write("r1"));
  EXPECT_TRUE(write("r2"));
  EXPECT_TRUE(write("r3"));  // fills the buffer; its write fails and r1-r3 wait
  EXPECT_FALSE(write("r4"));
  EXPECT_FALSE(write("r5"));
  EXPECT_FALSE((*w)->Flush());
  EXPECT_EQ(countLines(*mem, kDropWarning), 1);
  // The flushers (the tick's and the stop's) say a failed flush once a spell.
  EXPECT_TRUE((*w)->FirstFlushFailure());
  EXPECT_FALSE((*w)->Flush());
  EXPECT_FALSE((*w)->FirstFlushFailure());

  disk.Clear();
  EXPECT_TRUE((*w)->Flush());
  EXPECT_FALSE((*w)->FirstFlushFailure());
  EXPECT_EQ(countLines(*mem, "writing again; rows dropped: 2"), 1) << mem->Text();
  EXPECT_TRUE(write("r6"));
  EXPECT_TRUE((*w)->Flush());

  // A second spell warns again, and counts afresh.
  disk.Fill();
  for (auto f : {"s1", "s2", "s3"}) EXPECT_TRUE(write(f));
  EXPECT_FALSE(write("s4"));
  EXPECT_EQ(countLines(*mem, kDropWarning), 2);
  EXPECT_TRUE((*w)->FirstFlushFailure());
  disk.Clear();
  EXPECT_TRUE((*w)->Flush());
  EXPECT_EQ(countLines(*mem, "writing again; rows dropped: 1"), 1) << mem->Text();
  EXPECT_EQ((*w)->Dropped(), 3u);

  EXPECT_EQ(file.Read(), "r1\nr2\nr3\nr6\ns1\ns2\ns3\n");
}

// Rows hold text that clients choose: nothing but a regular file of its own
// at the path takes them.
TEST(QueryLogTest, OnlyARegularFileIsOpened) {
  TempFile file;
  const std::string victim = (file.dir / "victim").string();
  std::ofstream(victim) << "kept\n";
  const std::string link = (file.dir / "link.csv").string();
  std::filesystem::create_symlink(victim, link);
  const std::string fifo = (file.dir / "fifo.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {link, "a symbolic link, not followed"},
      {fifo, "not a regular file"},
      {"/dev/full", "not a regular file"},
  };
  for (const auto& [path, reason] : cases) {
    auto w = QueryLogWriter::Open(path, 64);
    ASSERT_FALSE(w.has_value()) << path;
    EXPECT_EQ(w.error().Text(), "open " + path + ": " + reason);
  }
  EXPECT_EQ(file.Read(), "");
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
}

// A new query log is 0640 narrowed by the umask, as the operator's files are.
TEST(QueryLogTest, ANewFileTakesItsModeLessTheUmask) {
  TempFile file;
  for (const auto& [mask, want] : {std::pair<mode_t, mode_t>{022, 0640}, {077, 0600}}) {
    const std::string path = (file.dir / ("q" + std::to_string(mask) + ".csv")).string();
    const mode_t old = ::umask(mask);
    auto w = QueryLogWriter::Open(path, 64);
    ::umask(old);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, want) << std::oct << mask;
  }
}

}  // namespace
}  // namespace qm::dbagent
