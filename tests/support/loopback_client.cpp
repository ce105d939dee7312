// The loopback HTTP client over Asio's plain sockets, each wait bounded by
// running the I/O context for a limited time.
#include "support/loopback_client.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "base/strings.h"

namespace bvtest {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

// The context is declared before the socket because the socket is built on it and must be
// destroyed first.
struct LoopbackConnection::Impl {
  net::io_context io;
  tcp::socket socket{io};
  bool connected = false;

  void connect(int port) {
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
    connected = !ec;
  }

  // Reads until the peer closes the connection (true) or the limit passes.
  bool readToEnd(std::string& into, std::chrono::milliseconds limit) {
    std::array<char, 4096> buf;
    bool ended = false;
    // The handler refers to locals of this call, so it must not stay pending once the function
    // returns.
    std::function<void()> readMore = [&] {
      socket.async_read_some(net::buffer(buf), [&](boost::system::error_code ec, size_t n) {
        // Appended before the error is looked at, so bytes that arrive with an error are kept.
        into.append(buf.data(), n);
        if (ec) {
          // An aborted read comes from the cancel below, so it means the limit passed. Other
          // errors, a reset as well as a clean end, count as closed by the peer.
          ended = ec != net::error::operation_aborted;
          return;
        }
        readMore();
      });
    };
    readMore();
    // A context that ran out of work stays stopped; without the restart a second read on this
    // connection would return at once.
    io.restart();
    io.run_for(limit);
    // Not stopped means that a read is still waiting. Cancelling it and running the context again
    // lets its handler finish while the buffer and the lambda still exist.
    if (!io.stopped()) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      io.restart();
      io.run();
    }
    return ended;
  }
};

namespace {

LoopbackReply noAnswer(std::string why) {
  LoopbackReply reply;
  reply.error = std::move(why);
  return reply;
}

// Splits the collected bytes into status, headers and body. A problem is reported in the error
// field, and the fields filled up to then stay set.
LoopbackReply parseReply(const std::string& data) {
  LoopbackReply reply;
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) {
    reply.error = "no complete answer: " + std::to_string(data.size()) + " bytes";
    return reply;
  }
  size_t lineEnd = data.find("\r\n");
  std::string statusLine = data.substr(0, lineEnd);
  size_t space = statusLine.find(' ');
  // Three characters must follow the space: in "HTTP/1.1 200 OK" the space is at 8, so the line
  // needs at least 12 characters and the code is read from 9 to 11.
  if (space == std::string::npos || statusLine.size() < space + 4) {
    reply.error = "bad status line: " + statusLine;
    return reply;
  }
  reply.status = std::stoi(statusLine.substr(space + 1, 3));
  size_t pos = lineEnd + 2;
  // The last header's line break is the one found at end, so the search in the loop always
  // succeeds; pos then becomes end + 2 and the loop stops.
  while (pos < end) {
    size_t next = data.find("\r\n", pos);
    std::string line = data.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A header sent twice keeps its last value.
      reply.header[bv::asciiLower(line.substr(0, colon))] = value;
    }
    pos = next + 2;
  }
  reply.body = data.substr(end + 4);
  auto length = reply.header.find("content-length");
  if (length != reply.header.end()) {
    size_t n = std::stoul(length->second);
    if (reply.body.size() < n) reply.error = "answer shorter than its Content-Length";
    // Bytes beyond the stated length are cut off, and a short body stays as it is: with a length
    // of 5, 7 bytes become 5, while 3 stay 3 and the error is set.
    reply.body.resize(std::min(n, reply.body.size()));
  }
  return reply;
}

}  // namespace

LoopbackReply loopbackExchange(int port, const std::string& raw, std::chrono::milliseconds limit) {
  LoopbackConnection c(port);
  if (!c.connected()) return noAnswer("connection refused");
  return c.exchange(raw, limit);
}

std::string requestText(int port, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& contentType) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  // A POST or PUT without a body still states its length, as "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT") {
    if (!contentType.empty()) raw += "Content-Type: " + contentType + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  return raw;
}

LoopbackReply loopbackRequest(int port, const std::string& method, const std::string& target,
                              const std::string& body, const std::string& contentType,
                              std::chrono::milliseconds limit) {
  return loopbackExchange(port, requestText(port, method, target, body, contentType), limit);
}

std::string formEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give valid indexes into the digits: 0xE9 gives 14 and 9,
  // written "%E9". A space becomes "%20", not "+".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

LoopbackConnection::LoopbackConnection(int port) : impl_(std::make_unique<Impl>()) {
  impl_->connect(port);
}

LoopbackConnection::~LoopbackConnection() = default;

bool LoopbackConnection::connected() const {
  return impl_->connected;
}

LoopbackReply LoopbackConnection::exchange(const std::string& raw,
                                           std::chrono::milliseconds limit) {
  if (!send(raw)) return noAnswer("write failed");
  std::string data;
  bool ended = impl_->readToEnd(data, limit);
  LoopbackReply reply = parseReply(data);
  reply.raw = data;
  // A parse error is kept as the more telling one; otherwise an answer that is complete still gets
  // an error if the connection did not close in time.
  if (!ended && reply.error.empty()) reply.error = "the server kept the connection open";
  return reply;
}

bool LoopbackConnection::send(const std::string& bytes) {
  boost::system::error_code ec;
  net::write(impl_->socket, net::buffer(bytes), ec);
  return !ec;
}

// Whatever the server sends before closing is read and dropped.
bool LoopbackConnection::closedByServer(std::chrono::milliseconds limit) {
  std::string ignored;
  return impl_->readToEnd(ignored, limit);
}

}  // namespace bvtest
