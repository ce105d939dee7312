// Websocket messages from the server through the broker envelope decoder:
// a message decodes or fails (never half), and one that decodes encodes to
// a line that decodes to the same envelope and encodes to the same line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz_support.h"
#include "remote/broker.h"

namespace {

bool sameEnvelope(const bv::BrokerMessage& a, const bv::BrokerMessage& b) {
  return a.type == b.type && a.id == b.id && a.method == b.method && a.path == b.path &&
         a.query == b.query && a.contentType == b.contentType && a.body == b.body &&
         a.status == b.status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = bvfuzz::bytesOf(data, size);
  auto [m, err] = bv::decodeBrokerMessage(text);
  if (err) {
    BV_FUZZ_CHECK(!err.message().empty());
    return 0;
  }
  // Every member is text of the message itself: escapes only shorten it,
  // and a byte that is no UTF-8 becomes U+FFFD (three bytes).
  for (const std::string* field :
       {&m.type, &m.id, &m.method, &m.path, &m.query, &m.contentType, &m.body}) {
    BV_FUZZ_CHECK(field->size() <= 3 * size);
  }
  if (m.status) {
    // The status is compact JSON text that reads back as itself.
    auto [status, statusErr] =
        bv::json::parse(*m.status, bv::json::ParseOptions{.numbersAsText = true});
    BV_FUZZ_CHECK(!statusErr);
    BV_FUZZ_CHECK(bv::json::encode(status) == *m.status);
  }
  std::string line = m.encode();
  BV_FUZZ_CHECK(!line.empty() && line.back() == '\n');
  BV_FUZZ_CHECK(line.find('\n') == line.size() - 1);
  auto [again, againErr] = bv::decodeBrokerMessage(line);
  BV_FUZZ_CHECK(!againErr);
  BV_FUZZ_CHECK(sameEnvelope(m, again));
  BV_FUZZ_CHECK(again.encode() == line);
  return 0;
}
