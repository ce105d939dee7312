// A second start's message over the activation pipe, from a fake pipe end
// serving the input in chunks (the first byte picks the chunk size and how
// the bytes end): a message is one line within the limit, never more is read
// than the limit, and the server answers only the kind table's messages.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/activation_pipe.h"
#include "desktop/activation_pipe_io.h"
#include "fuzz_support.h"

namespace {

// A pipe end over fixed bytes: every read gives at most `chunk` of them,
// then the end closes (0) or fails.
class FakeEnd : public bv::pipeio::ServerEnd {
 public:
  FakeEnd(std::string_view bytes, size_t chunk, bool failAtEnd)
      : bytes_(bytes), chunk_(chunk), failAtEnd_(failAtEnd) {}

  bv::Result<size_t> read(char* buf, size_t n, bv::pipeio::StopEvent*, bv::Duration) override {
    BV_FUZZ_CHECK(n > 0);
    // Never asked for more than a message may hold.
    BV_FUZZ_CHECK(pos_ + n <= bv::kActivationMessageMax);
    if (pos_ == bytes_.size()) {
      if (failAtEnd_) return bv::Error::make("the pipe broke");
      return size_t{0};
    }
    size_t k = std::min({n, chunk_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  bv::Result<size_t> write(std::string_view bytes, bv::pipeio::StopEvent*, bv::Duration) override {
    written_.append(bytes);
    return bytes.size();
  }
  bv::Error create() override { return bv::Error(); }
  bv::Error connect(bv::pipeio::StopEvent&) override { return bv::Error(); }
  bv::Error checkClientSession() override { return bv::Error(); }
  void disconnect() override {}

  size_t consumed() const { return pos_; }
  const std::string& written() const { return written_; }

 private:
  std::string_view bytes_;
  size_t chunk_;
  bool failAtEnd_;
  size_t pos_ = 0;
  std::string written_;
};

// A time limit no run reaches: the fake end never waits.
constexpr bv::Duration kLimit = std::chrono::hours(1);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<bv::pipeio::StopEvent> stop = [] {
    auto [event, err] = bv::pipeio::newStopEvent();
    BV_FUZZ_CHECK(!err);
    return std::move(event);
  }();
  if (size == 0) return 0;
  size_t chunk = (data[0] & 31) + 1;
  bool failAtEnd = (data[0] & 32) != 0;
  bool withStop = (data[0] & 64) != 0;
  std::string_view bytes = bvfuzz::bytesOf(data + 1, size - 1);

  FakeEnd reader(bytes, chunk, failAtEnd);
  auto [message, err] = bv::readActivationMessage(reader, withStop ? stop.get() : nullptr, kLimit);
  BV_FUZZ_CHECK(reader.consumed() <= bv::kActivationMessageMax);
  if (err) {
    BV_FUZZ_CHECK(message.empty() && !err.message().empty());
  } else {
    // The bytes read, ending with a line feed.
    BV_FUZZ_CHECK(!message.empty() && message.back() == '\n');
    BV_FUZZ_CHECK(message.size() <= bv::kActivationMessageMax);
    BV_FUZZ_CHECK(message == bytes.substr(0, reader.consumed()));
  }

  FakeEnd server(bytes, chunk, failAtEnd);
  auto [kind, serveErr] = bv::serveActivationConnection(server, *stop, kLimit);
  if (serveErr) {
    BV_FUZZ_CHECK(server.written().empty());
    return 0;
  }
  BV_FUZZ_CHECK(kind != bv::ActivationKind::kNone);
  BV_FUZZ_CHECK(!err && message == bv::activationPipeMessage(kind));
  BV_FUZZ_CHECK(bv::activationKindOf(message) == kind);
  BV_FUZZ_CHECK(server.written() == "ok\n");
  return 0;
}
