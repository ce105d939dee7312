// In-memory HTTP requests and replies: what a device-API handler reads and
// writes. Requests come from the broker websocket (the running agent never
// listens on a socket; only setup mode's loopback server turns what it
// reads into these); replies are collected in memory and sent back the same
// way.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bv::http {

// The largest request body a tunnelled request may carry.
inline constexpr size_t kMaxRequestBody = 4194304;

// Header names are kept in their canonical form ("content-type" becomes
// "Content-Type"), so lookups ignore letter case.
class Headers {
 public:
  void set(std::string_view name, std::string value);
  // Empty when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  void del(std::string_view name);
  const std::map<std::string, std::string>& all() const { return values_; }

  static std::string canonicalName(std::string_view name);

 private:
  std::map<std::string, std::string> values_;
};

// A request body: a stream of bytes that is read once.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; 0 bytes means the end of the data.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  virtual void close() {}
};

// A body over bytes held in memory.
class BytesBody : public BodyReader {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> read(char* buf, size_t n) override;
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool closed_ = false;
};

using Query = std::map<std::string, std::vector<std::string>>;

// Parses a raw query ("a=1&b=x%20y") into key -> values. Pairs with a bad
// escape or a ';' are skipped; '+' stands for a space.
Query parseQuery(std::string_view raw);
// The same parse that fails: every well-formed pair is kept, and the first
// bad escape ("invalid URL escape \"%zz\"") or ';' separator ("invalid
// semicolon separator in query") is the error.
Result<Query> parseQueryStrict(std::string_view raw);

// Decodes the %XX escapes of a path (a '+' stays a '+'). Fails on a bad
// escape.
Result<std::string> unescapePath(std::string_view escaped);

struct Request {
  std::string method;    // upper case
  std::string path;      // decoded
  std::string rawQuery;  // without the '?'
  Headers header;        // carries Content-Type
  std::unique_ptr<BodyReader> body;

  Query query() const { return parseQuery(rawQuery); }
  // The first value of the query parameter, or "" when absent.
  std::string queryValue(std::string_view key) const;
};

// Builds a request from a method and a target ("/path?query"). The target's
// path is decoded; a method that is not an HTTP token, or a target with a
// space, a control character or a bad escape, is refused.
Result<Request> newRequest(std::string_view method, std::string_view target, std::string body);

// What a handler writes its reply to.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status; only the first call counts. A write without a status
  // sends 200 first.
  virtual void writeHeader(int status) = 0;
  virtual void write(std::string_view bytes) = 0;
};

// Serves one request: writes its reply, always exactly one.
using Handler = std::function<void(ReplyWriter&, Request&)>;

// Collects a reply in memory: status 200 unless the handler sets another.
class ReplyCollector : public ReplyWriter {
 public:
  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  void write(std::string_view bytes) override;

  int status() const { return status_; }
  const Headers& headers() const { return header_; }
  const std::string& body() const { return body_; }

 private:
  Headers header_;
  int status_ = 200;
  bool wroteHeader_ = false;
  std::string body_;
};

}  // namespace bv::http
