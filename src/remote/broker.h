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
#include "base/http.h"
#include "base/monotonic_clock.h"

namespace bv {

class ActivationRequests;
class Settings;
class StatusBoard;
struct HttpClient;
struct DialerSettings;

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
  // The clock of the status ticker, of the enrolment's time-out and of the
  // reconnect waits (when sleep is empty): elapsed time, never the time of
  // day, which only the status record reads (from the agent's clock).
  Clock* clock = &monotonicClock();
  // Waits between connection attempts; returns ctx's error when ctx ends
  // first. Empty: sleepFor on clock.
  std::function<Error(const Context&, Duration)> sleep;
};

// What the connection serves and reports: requests go to serve (the device
// API), and status gives the status record's JSON text for the reports.
struct BrokerService {
  http::Handler serve;
  std::function<std::string()> status;
};

// Turns a request envelope into an in-memory request, serves it and
// returns the response envelope. A request that fails outside the handler's
// own replies (something a library threw) answers 500.
BrokerMessage dispatchBrokerRequest(const http::Handler& serve, const BrokerMessage& req);

// One connection: dials the server's broker websocket as the configured
// installation, reports the status at once and every five seconds, and
// serves requests one at a time until the connection fails or ctx ends. The
// board hears that it is up.
Error connectOnceWithDialer(Settings& settings, StatusBoard& board, const Context& ctx,
                            const BrokerService& service, const DialerSettings& dialer,
                            const BrokerTiming& timing);

// Enrolment and connection, again and again until ctx ends, with waits of
// 1, 2, 4 … 32 seconds between attempts (never reset). Failures are logged
// and recorded on the board.
void connectLoopWithClient(Settings& settings, StatusBoard& board, ActivationRequests& requests,
                           const Context& ctx, const BrokerService& service,
                           const HttpClient& client, const DialerSettings& dialer,
                           const BrokerTiming& timing);

// connectLoopWithClient with the platform's HTTPS client and websocket.
void connectLoop(Settings& settings, StatusBoard& board, ActivationRequests& requests,
                 const Context& ctx, const BrokerService& service);

}  // namespace bv
