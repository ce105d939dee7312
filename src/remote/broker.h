// The broker connection: one outgoing websocket to the server, over which
// the server tunnels device-API requests and the agent answers them and
// reports its status every five seconds.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace bv {

// The envelope of every websocket message, in both directions.
struct BrokerMessage {
  std::string type;         // "request", "response" or "status"
  std::string id;           // omitted when empty
  std::string method;       // omitted when empty
  std::string path;         // omitted when empty
  std::string query;        // omitted when empty
  std::string contentType;  // content_type, omitted when empty
  std::string body;         // Base64, omitted when empty
  // Any JSON value, as its compact text; omitted when absent.
  std::optional<std::string> status;

  // Compact JSON, members in the order above, followed by a line feed.
  std::string encode() const;
};

// Decodes one incoming message (text or binary); members the envelope does
// not have are ignored, a member of the wrong type is an error.
Result<BrokerMessage> decodeBrokerMessage(std::string_view data);

// 4,194,304 × 4 ÷ 3 (a full body in Base64) plus 65,536 for the envelope.
inline constexpr size_t kBrokerReadLimit = 5657941;
inline constexpr size_t kBrokerQueueSize = 32;
inline constexpr auto kBrokerStatusInterval = std::chrono::seconds(5);
inline constexpr auto kBrokerWriteTimeout = std::chrono::seconds(10);
inline constexpr auto kBrokerCloseAllowance = std::chrono::seconds(1);

// The time sources of the broker loop; tests replace them.
struct BrokerTiming {
  // The clock of the status ticker (and of the reconnect waits when sleep
  // is empty).
  Clock* clock = &systemClock();
  // Waits between connection attempts; returns ctx's error when ctx ends
  // first. Empty: sleepFor on clock.
  std::function<Error(const Context&, Duration)> sleep;
};

}  // namespace bv
