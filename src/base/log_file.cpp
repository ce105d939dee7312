/*
 * Appends log lines to a size-limited file and moves old generations aside, and feeds that file
 * from one background thread. Callers add lines to pending_ under mu_; run() swaps the whole
 * buffer out, writes it with the lock released, and puts back what did not go in. Before attach()
 * the lines just collect in the buffer. flush() waits on settled_ for the writer to catch up or
 * fail, and stop() lets it make a last attempt and joins it.
 */
#include "base/log_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/fs.h"
#include "base/guard.h"
#include "base/log.h"

namespace bv {

namespace stdfs = std::filesystem;

LogFile::LogFile(std::string folder, int64_t limit)
    : folder_(std::move(folder)),
      path_(fs::joinPath(folder_, std::string(kLogFileName))),
      limit_(limit) {}

Error LogFile::rotate() {
  // agent.log.2 goes, agent.log.1 becomes .2, agent.log becomes .1. Each
  // target is gone before its rename, which Windows needs.
  std::string paths[] = {path_ + ".2", path_ + ".1", path_};
  std::error_code ec;
  if (stdfs::remove(fs::toPath(paths[0]), ec); ec) return fs::pathError("remove", paths[0], ec);
  for (int i = 1; i < 3; ++i) {
    stdfs::path from = fs::toPath(paths[i]);
    // A missing generation is skipped: on the first rotation only agent.log exists, so only the
    // last rename happens.
    if (!stdfs::exists(from, ec)) continue;
    if (stdfs::rename(from, fs::toPath(paths[i - 1]), ec); ec) {
      return fs::pathError("rename", paths[i], ec);
    }
  }
  return Error();
}

Error LogFile::append(std::string_view lines, size_t& written) {
  written = 0;
  auto [folder, folderErr] = fs::toPathChecked(folder_);
  if (folderErr) return folderErr;
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fs::pathError("mkdir", folder_, ec);
  stdfs::path file = fs::toPath(path_);
  // The size is read once and then counted along in the loop, starting again from 0 after each
  // rotation.
  int64_t size = 0;
  if (stdfs::exists(file, ec)) {
    auto n = stdfs::file_size(file, ec);
    if (ec) return fs::pathError("stat", path_, ec);
    size = static_cast<int64_t>(n);
  }
  // With a limit of 100, a file of 90 bytes and lines of 8 and 20 bytes, the first round writes 8
  // (98 in all), stops because 118 would pass the limit, and rotates; the second writes 20 into
  // the new file.
  while (!lines.empty()) {
    // The whole lines that still fit; a line longer than the limit goes
    // into an empty file on its own.
    size_t take = 0;
    while (take < lines.size()) {
      size_t end = lines.find('\n', take);
      end = end == std::string_view::npos ? lines.size() : end + 1;
      // The second condition lets an oversized line into an empty file. Without it take would stay
      // 0 and the loop would rotate forever.
      if (size + static_cast<int64_t>(end) > limit_ && (size > 0 || take > 0)) break;
      take = end;
    }
    if (take > 0) {
      // Opened for each write and closed at the end of this block, so the file is not held open
      // when rotate() renames it.
      std::ofstream out(file, std::ios::binary | std::ios::app);
      if (out) out.write(lines.data(), static_cast<std::streamsize>(take));
      // Flushed before the bytes are counted, so that a failure of the buffered write shows up
      // here.
      if (out) out.flush();
      if (!out) return Error::make("write " + path_ + " failed");
      written += take;
      size += static_cast<int64_t>(take);
      lines.remove_prefix(take);
    }
    if (!lines.empty()) {
      if (Error err = rotate()) return err;
      size = 0;
    }
  }
  return Error();
}

LogWriter::LogWriter(size_t bufferLimit, std::chrono::milliseconds retryInterval)
    : bufferLimit_(bufferLimit), retryInterval_(retryInterval) {}

LogWriter::~LogWriter() {
  stop();
}

void LogWriter::add(std::string_view line) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mu_);
    // A line is kept or dropped whole; run() later reports the count as a line of its own.
    if (pending_.size() + line.size() > bufferLimit_) {
      ++dropped_;
      return;
    }
    pending_.append(line);
  } catch (...) {
    return;
  }
  wake_.notify_one();
}

void LogWriter::attach(LogFile file) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mu_);
    if (file_ || stopping_) return;
    file_.emplace(std::move(file));
    // Started with the lock held: run() first waits for mu_, so it sees file_ and thread_ fully
    // set.
    thread_ = startThread("log file writer", [this] { run(); });
  } catch (...) {
    // Without a thread the file is given up again, so a later attach() can still succeed.
    file_.reset();
    return;
  }
  wake_.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds limit) noexcept {
  try {
    std::unique_lock<std::mutex> lock(mu_);
    // writing_ is needed because run() empties pending_ before its batch has reached the disk.
    auto caughtUp = [this] { return pending_.empty() && dropped_ == 0 && !writing_; };
    // With no writer running nothing would change during a wait, so the answer comes at once.
    if (!file_ || !thread_.joinable()) return caughtUp();
    settled_.wait_for(lock, limit, [&] { return caughtUp() || failing_; });
    return caughtUp();
  } catch (...) {
    return false;
  }
}

void LogWriter::stop() noexcept {
  try {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    // A thread cannot join itself. After the join thread_ is no longer joinable, so a second
    // stop(), such as the destructor's, does nothing here.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  } catch (...) {
  }
}

void LogWriter::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty() || dropped_ > 0; });
    if (pending_.empty() && dropped_ == 0) return;  // stopping, nothing left
    std::string batch;
    batch.swap(pending_);
    if (dropped_ > 0) {
      batch += logTimestamp() + std::to_string(dropped_) +
               " log lines were dropped (the log could not keep up)\n";
      dropped_ = 0;
    }
    writing_ = true;
    // Released during the write, so add() does not wait for the disk. Lines that arrive meanwhile
    // collect in the emptied pending_.
    lock.unlock();
    size_t written = 0;
    Error err = file_->append(batch, written);
    lock.lock();
    writing_ = false;
    failing_ = static_cast<bool>(err);
    if (!err) {
      settled_.notify_all();
      continue;
    }
    // What did not go in waits in front of the newer lines, within the
    // buffer's limit (the oldest kept, the rest counted).
    std::string rest = batch.substr(written) + pending_;
    if (rest.size() > bufferLimit_) {
      // Cuts after the last line end within the limit. With a limit of 10 and three lines of 5
      // bytes, the search from index 9 finds the second line's end there, keep is 10 and one line
      // is counted as dropped.
      size_t keep = rest.rfind('\n', bufferLimit_ > 0 ? bufferLimit_ - 1 : 0);
      keep = keep == std::string::npos ? 0 : keep + 1;
      dropped_ += static_cast<size_t>(
          std::count(rest.begin() + static_cast<std::ptrdiff_t>(keep), rest.end(), '\n'));
      rest.resize(keep);
    }
    pending_ = std::move(rest);
    if (!noted_) {
      noted_ = true;
      std::string note = logTimestamp() + err.message() + "; the log file is tried again later\n";
      // Written directly, since logLine would call add(), which locks the mu_ held here.
      std::fwrite(note.data(), 1, note.size(), stderr);
      std::fflush(stderr);
    }
    settled_.notify_all();
    // During a stop a failed attempt is the last one; otherwise the join in stop() would wait for
    // as long as the file fails.
    if (stopping_) return;
    // Only a stop cuts this wait short. New lines stay in the buffer until the next try.
    wake_.wait_for(lock, retryInterval_, [this] { return stopping_; });
  }
}

}  // namespace bv
