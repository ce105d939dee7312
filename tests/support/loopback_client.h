// A plain HTTP client for the servers this process runs on 127.0.0.1 (the
// setup page): one request per connection, written as the test wants it,
// and a connection that sends nothing at all. Asio stays inside
// loopback_client.cpp.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace bvtest {

struct LoopbackReply {
  int status = 0;                             // 0: no answer (error says why)
  std::map<std::string, std::string> header;  // names lower case
  std::string body;
  std::string error;
  std::string raw;  // every byte the server sent
};

// Sends `raw`, a whole request as bytes, and reads the answer until the
// server closes the connection or the limit passes.
LoopbackReply loopbackExchange(int port, const std::string& raw,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));

// The text of a request with "Connection: close"; a body goes with its
// Content-Type (when not empty) and Content-Length.
std::string requestText(int port, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& contentType);

// A request with "Connection: close"; a body goes with its Content-Type
// (form encoding unless another is given) and Content-Length.
LoopbackReply loopbackRequest(int port, const std::string& method, const std::string& target,
                              const std::string& body = "",
                              const std::string& contentType = "application/x-www-form-urlencoded",
                              std::chrono::milliseconds limit = std::chrono::seconds(20));

// "%XX" for every byte but letters, digits and "-._~" (form encoding).
std::string formEscape(const std::string& s);

// A connection made now that sends only what the test tells it to.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(int port);
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  bool connected() const;
  // Sends bytes (part of a request); false when they cannot be sent.
  bool send(const std::string& bytes);
  // Sends a whole request and reads the answer as loopbackExchange does.
  LoopbackReply exchange(const std::string& raw, std::chrono::milliseconds limit);
  // True when the server closes the connection within the limit.
  bool closedByServer(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bvtest
