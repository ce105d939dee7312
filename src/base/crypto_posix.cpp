#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/crypto.h"

namespace bv {

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int: a large request goes in pieces.
  for (size_t off = 0; off < n;) {
    int chunk = static_cast<int>(std::min<size_t>(n - off, 1u << 30));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + off), chunk) != 1) {
      return Error::make("secure random source failed");
    }
    off += static_cast<size_t>(chunk);
  }
  return {std::move(out), Error()};
}

}  // namespace bv
