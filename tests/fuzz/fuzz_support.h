// What the fuzz programs share: a property check that ends the run with the
// input saved, and a scratch folder for the entries that work on files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bvfuzz {

inline std::string_view bytesOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Prints what broke and aborts: libFuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what, const char* file, int line);

// A fresh folder of this process in /dev/shm (else the temporary folder),
// removed when the process ends normally. Made on first use.
const std::string& scratchDir();

// Empties folder (made if missing) so every input starts alike.
void resetDir(const std::string& folder);

}  // namespace bvfuzz

#define BV_FUZZ_CHECK(cond)                                 \
  do {                                                      \
    if (!(cond)) ::bvfuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)
