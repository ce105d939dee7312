// Where the decoders read their bytes from: a file opened for reading or
// bytes already in memory; and a memory hint for the decoded arrays. The
// file side and the hint are platform code (decode_file_<platform>.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bv {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to len bytes; 0 means the end.
  virtual Result<size_t> read(unsigned char* buf, size_t len) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Result<size_t> read(unsigned char* buf, size_t len) override {
    size_t n = std::min(len, data_.size() - pos_);
    if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A file opened for reading, closed when the object goes.
class InputFile final : public ByteSource {
 public:
  // "open PATH: ..." on failure; a missing file wraps errNotExist().
  static Result<std::unique_ptr<InputFile>> open(const std::string& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size of the open file.
  Result<int64_t> size();
  Result<size_t> read(unsigned char* buf, size_t len) override;

  // The platform's owner of the open file (decode_file_<platform>.cpp).
  struct Handle;

 private:
  InputFile(std::string path, std::unique_ptr<Handle> handle);
  std::string path_;
  std::unique_ptr<Handle> handle_;
};

// Asks the system to back a large array that is about to be filled with big
// memory pages, so that filling it takes fewer page faults. Only a hint:
// where there is no such thing it does nothing.
void adviseLargeArray(void* data, size_t bytes);

}  // namespace bv
