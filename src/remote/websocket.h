// The websocket client behind the broker connection. The dialer settings are
// a value that callers hand in, so tests can hand in ones that trust a test
// CA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/monotonic_clock.h"
#include "base/url.h"

namespace bv {

struct DialerSettings {
  // One deadline for the whole opening (name lookup, connection, TLS and
  // websocket handshakes, however the time falls between them), measured
  // on clock.
  Duration handshakeTimeout = std::chrono::seconds(10);
  Clock* clock = &monotonicClock();
  // PEM certificates trusted as roots instead of the platform's store; empty
  // means the platform's default trust.
  std::string rootsPem;
};

// One open websocket. One thread may read while another writes; a third
// may send the close frame and close the connection.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // Reads one whole message (text or binary). A message longer than the
  // read limit fails the read after a close frame with code 1009 (message
  // too big) has been sent. The server's close frame is answered with its
  // own code and fails the read with "websocket: close CODE".
  virtual Result<std::string> read() = 0;
  // Writes one text message; fails when it is not written within timeout.
  virtual Error write(std::string_view text, Duration timeout) = 0;
  // Sends a close frame with the code and an empty reason, allowing
  // `allowed` for it.
  virtual Error writeClose(uint16_t code, Duration allowed) = 0;
  // Closes the network connection; a pending read or write fails.
  virtual void close() = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The parts of a wss:// URL with a host; anything else is an error.
Result<Url> websocketUrl(const std::string& url);

// Opens a websocket to a wss:// URL with extra request headers. Messages
// are limited to readLimit bytes each. The end of ctx stops the opening.
Result<std::unique_ptr<WebSocketConn>> dialWebSocket(const Context& ctx,
                                                     const DialerSettings& settings,
                                                     const std::string& url,
                                                     const HeaderList& header, size_t readLimit);

}  // namespace bv
