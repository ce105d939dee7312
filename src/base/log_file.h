// The log's file: "agent.log" in the data folder, rotated before it would
// pass its size limit (agent.log -> agent.log.1 -> agent.log.2, the oldest
// dropped), and the writer that feeds it from its own thread, so that no
// caller of logLine ever waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace bv {

inline constexpr std::string_view kLogFileName = "agent.log";
inline constexpr int64_t kLogFileLimit = 1 << 20;
// Lines kept in memory while no file is attached yet (the start) or while
// the file cannot be written; what does not fit is counted and dropped.
inline constexpr size_t kLogBufferLimit = 64 << 10;
inline constexpr std::chrono::milliseconds kLogRetryInterval{5000};

class LogFile {
 public:
  explicit LogFile(std::string folder, int64_t limit = kLogFileLimit);
  const std::string& path() const { return path_; }
  // Appends whole lines (each ending in '\n'). Before a line that would
  // take the file past the limit the generations move on; a single line
  // longer than the limit gets a file of its own. The folder is made when
  // missing. On an error nothing after the failed step was written, and
  // `written` tells how many bytes of lines went in before it.
  Error append(std::string_view lines, size_t& written);

 private:
  Error rotate();
  std::string folder_;
  std::string path_;
  int64_t limit_;
};

class LogWriter {
 public:
  explicit LogWriter(size_t bufferLimit = kLogBufferLimit,
                     std::chrono::milliseconds retryInterval = kLogRetryInterval);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Takes one complete line (ending in '\n'); never does I/O and never
  // fails. Before attach the line waits in the buffer.
  void add(std::string_view line) noexcept;
  // Starts writing to the file: what waits in the buffer first. Once only.
  void attach(LogFile file) noexcept;
  // Waits (at most `limit`) until every line added before the call is in
  // the file or has failed to go in. True when nothing is left over.
  bool flush(std::chrono::milliseconds limit) noexcept;
  // Writes what is left (one attempt) and ends the writer's thread.
  void stop() noexcept;

 private:
  void run();
  std::mutex mu_;
  std::condition_variable wake_;     // the writer: lines, or the stop
  std::condition_variable settled_;  // flush: the writer has caught up or fails
  std::string pending_;
  size_t dropped_ = 0;
  bool writing_ = false;
  bool failing_ = false;
  bool stopping_ = false;
  bool noted_ = false;
  std::optional<LogFile> file_;
  std::thread thread_;
  size_t bufferLimit_;
  std::chrono::milliseconds retryInterval_;
};

}  // namespace bv
