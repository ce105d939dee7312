// The log file: rotation before the size limit, the kept generations, and
// the writer that takes lines from many threads, keeps the lines of the
// start until the file is attached and outlives a folder it cannot write.
#include "base/log_file.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using bvtest::TempDir;

// Ten bytes a line: "line-0042\n".
std::string numbered(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "line-%04d\n", n);
  return buf;
}
std::string numberedRange(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += numbered(i);
  return s;
}
std::string readOrGone(const std::string& path) {
  return bvtest::exists(path) ? bvtest::readAll(path) : "<gone>";
}

struct Generations {
  std::string current, first, second;
};
Generations generations(const TempDir& dir) {
  std::string log = dir.file("agent.log");
  return {readOrGone(log), readOrGone(log + ".1"), readOrGone(log + ".2")};
}

TEST(LogFile, RotatesBeforeALineWouldPassTheLimit) {
  // Limit 100 bytes, lines of 10: the tenth line fills the file exactly and
  // stays; the eleventh moves the generations on.
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    Generations want;
  } cases[] = {
      {"up to the limit", {numberedRange(0, 10)}, {numberedRange(0, 10), "<gone>", "<gone>"}},
      {"one line past it",
       {numberedRange(0, 11)},
       {numberedRange(10, 11), numberedRange(0, 10), "<gone>"}},
      {"across appends and restarts",
       {numberedRange(0, 4), numberedRange(4, 9), numberedRange(9, 12)},
       {numberedRange(10, 12), numberedRange(0, 10), "<gone>"}},
      {"two generations kept, the oldest dropped",
       {numberedRange(0, 10), numberedRange(10, 20), numberedRange(20, 30), numberedRange(30, 35)},
       {numberedRange(30, 35), numberedRange(20, 30), numberedRange(10, 20)}},
      {"a line longer than the limit gets a file of its own",
       {numberedRange(0, 3), std::string(150, 'x') + "\n", numbered(3)},
       {numbered(3), std::string(150, 'x') + "\n", numberedRange(0, 3)}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    for (const std::string& lines : tc.appends) {
      LogFile file(dir.path(), 100);  // a new one each time: the size comes from the disk
      size_t written = 0;
      ASSERT_FALSE(file.append(lines, written));
      EXPECT_EQ(written, lines.size());
    }
    Generations got = generations(dir);
    EXPECT_EQ(got.current, tc.want.current);
    EXPECT_EQ(got.first, tc.want.first);
    EXPECT_EQ(got.second, tc.want.second);
    EXPECT_FALSE(bvtest::exists(dir.file("agent.log.3")));
  }
}

TEST(LogFile, MakesItsFolderAndReportsWhatItCannotWrite) {
  TempDir dir;
  LogFile nested(dir.file("data/deeper"), 100);
  size_t written = 0;
  ASSERT_FALSE(nested.append(numbered(1), written));
  EXPECT_EQ(bvtest::readAll(dir.file("data/deeper/agent.log")), numbered(1));

  // A file where the folder should be.
  bvtest::writeAll(dir.file("blocked"), "");
  LogFile blocked(dir.file("blocked"), 100);
  EXPECT_TRUE(blocked.append(numbered(1), written));
  EXPECT_EQ(written, 0u);
}

// Lines from many threads arrive whole, each once, and in each thread's
// order.
TEST(LogWriter, ConcurrentWritersNeverInterleaveInsideALine) {
  TempDir dir;
  constexpr int kThreads = 8, kLines = 400;
  LogWriter writer(1 << 20, 10ms);
  writer.attach(LogFile(dir.path(), 64 << 20));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) {
        writer.add("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                   std::string(static_cast<size_t>(i % 37), '.') + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(writer.flush(30s));
  writer.stop();

  std::string log = bvtest::readAll(dir.file("agent.log"));
  std::vector<int> next(kThreads, 0);
  size_t start = 0, count = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = log.substr(start, end - start);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[static_cast<size_t>(t)]) << line;
    next[static_cast<size_t>(t)] = i + 1;
    std::string want = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                       std::string(static_cast<size_t>(i % 37), '.');
    EXPECT_EQ(line, want);
    start = end + 1;
    ++count;
  }
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

// The lines of the start wait in memory for the file, the first ones kept
// when the buffer is full, and the count of the dropped ones follows them.
TEST(LogWriter, KeepsTheStartUntilTheFileIsAttached) {
  TempDir dir;
  LogWriter writer(55, 10ms);
  for (int i = 0; i < 8; ++i) writer.add(numbered(i));
  EXPECT_FALSE(bvtest::exists(dir.file("agent.log")));
  writer.attach(LogFile(dir.path()));
  ASSERT_TRUE(writer.flush(30s));
  writer.add(numbered(8));
  ASSERT_TRUE(writer.flush(30s));
  writer.stop();
  std::string log = bvtest::readAll(dir.file("agent.log"));
  ASSERT_EQ(log.rfind(numberedRange(0, 5), 0), 0u) << log;
  size_t note = log.find(" 3 log lines were dropped");
  EXPECT_NE(note, std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(numbered(8))) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7);
}

// A file that cannot be written stops nothing: the lines wait (within the
// buffer) and go in once it can be written again.
TEST(LogWriter, AFailingFileIsTriedAgainLater) {
  TempDir dir;
  std::string folder = dir.file("data");
  bvtest::writeAll(folder, "a file where the folder should be");
  LogWriter writer(1 << 16, 10ms);
  writer.attach(LogFile(folder));
  writer.add(numbered(1));
  EXPECT_FALSE(writer.flush(30s));  // it has failed, and says so at once
  writer.add(numbered(2));

  std::error_code ec;
  std::filesystem::remove(fs::toPath(folder), ec);
  ASSERT_FALSE(ec) << ec.message();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (readOrGone(fs::joinPath(folder, "agent.log")) != numberedRange(1, 3)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << readOrGone(fs::joinPath(folder, "agent.log"));
    std::this_thread::sleep_for(10ms);
  }
  writer.stop();
}

}  // namespace
}  // namespace bv
