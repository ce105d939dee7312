/*
 * Keeps a websocket to the server and answers the device-API requests that arrive over it. Each
 * attempt of the retry loop enrols first, then dials and runs a reader and a writer thread around
 * one Session. A message passes from the reader through a one-slot hand-over to the connection
 * loop, which decodes it, serves it in memory and queues the answer for the writer, with status
 * reports in between. A task tells the loop of its end through a report in the Session, and both
 * are joined before the connection's result goes back to the retry loop.
 */
#include "remote/broker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/guard.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "core/activation_requests.h"
#include "core/settings.h"
#include "core/status_board.h"
#include "remote/api_path.h"
#include "remote/bootstrap.h"
#include "remote/http_client.h"
#include "remote/websocket.h"

namespace bv {

// ---------------------------------------------------------------- envelope

std::string BrokerMessage::encode() const {
  json::Writer w;
  w.beginObject();
  w.key("type").string(type);
  auto optional = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.key(key).string(value);
  };
  optional("id", id);
  optional("method", method);
  optional("path", path);
  optional("query", query);
  optional("content_type", contentType);
  optional("body", body);
  // Status already holds JSON text, so it is written as it stands; through string() it would
  // arrive as a quoted string.
  if (status) w.key("status").raw(*status);
  w.endObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

Result<BrokerMessage> decodeBrokerMessage(std::string_view data) {
  auto [v, err] = json::parseRecord(data, "the broker message");
  if (err) return err;
  BrokerMessage m;
  json::RecordReader r(v, "the broker message");
  r.str("type", m.type);
  r.str("id", m.id);
  r.str("method", m.method);
  r.str("path", m.path);
  r.str("query", m.query);
  r.str("content_type", m.contentType);
  r.str("body", m.body);
  if (r.error()) return r.error();
  if (const json::Value* s = r.member("status")) m.status = json::encode(*s);
  return {std::move(m), Error()};
}

// ---------------------------------------------------------------- dispatch

BrokerMessage dispatchBrokerRequest(const http::Handler& serve, const BrokerMessage& req) {
  // The id is copied before any check, so that refusals from bare can be matched with their
  // request too.
  BrokerMessage resp;
  resp.type = "response";
  resp.id = req.id;
  auto bare = [&resp](int status, std::string_view text) {
    resp.status = std::to_string(status);
    resp.contentType = "text/plain; charset=utf-8";
    resp.body = base64Encode(text);
    return resp;
  };
  // Checked before the path, so a malformed body gets 400 even on an unknown route. The limit
  // applies to the decoded bytes, not to the longer Base64 text.
  auto [body, bodyErr] = base64Decode(req.body);
  if (bodyErr || body.size() > http::kMaxRequestBody) {
    return bare(400, "invalid or oversized request body");
  }
  // Judged on the text as sent, before its escapes are decoded.
  if (!apiRoute(req.path) || req.path.find("..") != std::string::npos) {
    return bare(404, "route not found");
  }
  std::string target = req.path;
  if (!req.query.empty()) target += "?" + req.query;
  std::string method = asciiUpper(req.method);
  if (method.empty()) method = "GET";
  auto [r, reqErr] = http::newRequest(method, target, std::move(body));
  // A method or path that cannot make a request line is not served.
  if (reqErr) return bare(400, "invalid request line");
  r.header.set("Content-Type", req.contentType);

  // The reply is collected in memory, so a handler that throws halfway has sent nothing and a 500
  // can still take its place.
  http::ReplyCollector rec;
  if (Error err = runGuarded("request " + method + " " + req.path,
                             [&serve, &rec, &request = r] { serve(rec, request); })) {
    // The plain-text error reply, in place of whatever the handler had written.
    logLine(err.message());
    return bare(500, err.message() + "\n");
  }
  resp.status = std::to_string(rec.status());
  std::string contentType = rec.headers().get("Content-Type");
  resp.contentType = contentType.empty() ? "application/json" : contentType;
  resp.body = base64Encode(rec.body());
  return resp;
}

// ---------------------------------------------------------------- connection

namespace {

// What the connection loop, the reader task and the writer task share. One
// lock guards it all; each party waits on its own condition.
struct Session {
  std::mutex mu;
  std::condition_variable loopCv;    // the connection loop
  std::condition_variable roomCv;    // the reader, for room in the hand-over
  std::condition_variable writerCv;  // the writer, for outgoing messages

  // Empty means room. While it is full the reader takes nothing more from the socket, so one
  // message can wait here and one in the reader's hands.
  std::optional<std::string> incoming;  // the one-slot hand-over
  bool handoverClosed = false;
  std::deque<std::string> outgoing;  // encoded envelopes
  bool outgoingClosed = false;
  // A report that is present means the task has ended, whatever it holds; an empty Error stands
  // for an end without failure.
  std::optional<Error> readerReport;
  std::optional<Error> writerReport;

  // Queues without blocking; false when there is no room.
  bool offer(std::string encoded) {
    std::lock_guard<std::mutex> g(mu);
    if (outgoingClosed || outgoing.size() >= kBrokerQueueSize) return false;
    outgoing.push_back(std::move(encoded));
    writerCv.notify_one();
    return true;
  }
};

void writerTask(Session& s, WebSocketConn& conn) {
  for (;;) {
    std::string next;
    {
      std::unique_lock<std::mutex> lk(s.mu);
      s.writerCv.wait(lk, [&] { return !s.outgoing.empty() || s.outgoingClosed; });
      // Only outgoingClosed ends the wait with an empty queue; messages queued before it are still
      // tried first.
      if (s.outgoing.empty()) {
        s.writerReport = Error();
        s.loopCv.notify_all();
        return;
      }
      next = std::move(s.outgoing.front());
      s.outgoing.pop_front();
    }
    // Sending can take up to the whole time-out, so it runs without the lock, which offer and the
    // reader need.
    if (Error err = conn.write(next, kBrokerWriteTimeout)) {
      std::lock_guard<std::mutex> g(s.mu);
      s.writerReport = err;
      s.loopCv.notify_all();
      return;
    }
  }
}

void readerTask(Session& s, WebSocketConn& conn, const Context& ctx) {
  for (;;) {
    auto [data, err] = conn.read();
    std::unique_lock<std::mutex> lk(s.mu);
    if (err) {
      s.readerReport = err;
      s.loopCv.notify_all();
      return;
    }
    WaitResult w =
        waitFor(ctx, lk, s.roomCv, std::nullopt, [&] { return !s.incoming || s.handoverClosed; });
    // No report is needed here: either ctx has ended, which the loop watches as well, or the loop
    // is already finished.
    if (w == WaitResult::kCancelled || s.handoverClosed) return;
    s.incoming = std::move(data);
    s.loopCv.notify_all();
  }
}

}  // namespace

Error connectOnceWithDialer(Settings& settings, StatusBoard& board, const Context& ctx,
                            const BrokerService& service, const DialerSettings& dialer,
                            const BrokerTiming& timing) {
  Clock& clock = *timing.clock;
  auto [url, urlErr] = settings.serverSocketURL();
  if (urlErr) return urlErr;
  Config cfg = settings.config();
  auto [dialed, dialErr] = dialWebSocket(
      ctx, dialer, url, {{"Authorization", "Bearer " + cfg.token}, {"X-PC-Agent-ID", cfg.agentID}},
      kBrokerReadLimit);
  if (dialErr) return dialErr;
  // A plain variable: the tasks' lambdas capture it.
  auto& conn = dialed;
  board.markConnected();

  // Declared before the threads and stopTasks: locals are destroyed in reverse order, so the tasks
  // are joined while the Session still exists.
  Session s;
  // A task that throws reports what escaped as its end, so the connection
  // ends with that error instead of waiting for a task that is gone.
  auto guardedTask = [&s](const char* what, std::optional<Error>& report, auto task) {
    return startThread(what, [&s, what, &report, task] {
      Error escaped = runGuarded(what, task);
      if (!escaped) return;
      logLine(escaped.message());
      std::lock_guard<std::mutex> g(s.mu);
      if (!report) report = escaped;
      s.loopCv.notify_all();
    });
  };
  std::thread writer = guardedTask("broker writer", s.writerReport, [&] { writerTask(s, *conn); });
  std::thread reader =
      guardedTask("broker reader", s.readerReport, [&] { readerTask(s, *conn, ctx); });
  // The tasks end and are joined on every way out, also when something
  // throws on the way to the caller's catch boundary (a status function, a
  // full memory): a joinable thread must never be left behind.
  auto stopTasks = ScopeExit([&] {
    {
      std::lock_guard<std::mutex> g(s.mu);
      s.outgoingClosed = true;
      s.handoverClosed = true;
      s.writerCv.notify_all();
      s.roomCv.notify_all();
    }
    // Closed before the joins, so that a task waiting on the socket comes to its end; the flags
    // alone reach only tasks waiting on a condition.
    conn->close();
    writer.join();
    reader.join();
  });
  auto statusMessage = [&service] {
    BrokerMessage m;
    m.type = "status";
    m.status = service.status();
    return m.encode();
  };

  Error result;
  if (!s.offer(statusMessage())) {
    result = Error::make("broker writer unavailable");
  } else {
    TimePoint nextTick = clock.now() + kBrokerStatusInterval;
    auto tickDue = [&] {
      TimePoint now = clock.now();
      // With a tick due at 5 s and the clock at 17 s, nextTick moves to 10, 15 and then 20 s: one
      // report goes out instead of three, and the rhythm is kept.
      if (now < nextTick) return false;
      // Ticks that were missed while a request was served are dropped.
      while (nextTick <= now) nextTick += kBrokerStatusInterval;
      return true;
    };
    for (;;) {
      if (tickDue()) {
        if (!s.offer(statusMessage())) {
          result = Error::make("broker status queue full");
          break;
        }
        continue;
      }
      std::unique_lock<std::mutex> lk(s.mu);
      WaitResult w = waitFor(
          ctx, lk, s.loopCv, nextTick,
          [&] { return s.incoming || s.readerReport || s.writerReport; }, clock);
      // The end of ctx is an orderly one, so result stays empty. The lock is released first
      // because sending the close (1000 is the websocket code for normal closure) may wait.
      if (w == WaitResult::kCancelled) {
        lk.unlock();
        conn->writeClose(1000, kBrokerCloseAllowance);
        break;
      }
      if (w == WaitResult::kTimeout) continue;
      // A waiting message comes before the reports, so a request read just before the connection
      // broke is still served.
      if (s.incoming) {
        std::string data = std::move(*s.incoming);
        s.incoming.reset();
        s.roomCv.notify_all();
        // Released before serving: a handler may take long, and offer locks the same mutex, which
        // this thread must not hold then.
        lk.unlock();
        auto [msg, err] = decodeBrokerMessage(data);
        // A message that is unreadable or of another type is dropped without an answer, and the
        // connection stays up.
        if (err || msg.type != "request") continue;
        if (!s.offer(dispatchBrokerRequest(service.serve, msg).encode())) {
          result = Error::make("broker response queue full");
          break;
        }
        continue;
      }
      // With no message, time-out or cancellation, at least one report is present; the reader's
      // goes first when both are.
      result = s.readerReport ? *s.readerReport : *s.writerReport;
      break;
    }
  }

  return result;
}

void connectLoopWithClient(Settings& settings, StatusBoard& board, ActivationRequests& requests,
                           const Context& ctx, const BrokerService& service,
                           const HttpClient& client, const DialerSettings& dialer,
                           const BrokerTiming& timing) {
  Duration delay = std::chrono::seconds(1);
  while (!ctx.done()) {
    Error result;
    Error escaped = runGuarded("broker connection attempt", [&] {
      result = bootstrapOnce(settings, requests, ctx, client, *timing.clock);
      if (!result) result = connectOnceWithDialer(settings, board, ctx, service, dialer, timing);
    });
    if (escaped) result = escaped;
    // Once ctx has ended, the board keeps its last state and nothing is logged as a failure.
    if (ctx.done()) return;
    board.markDisconnected();
    if (result) {
      logLine("broker connection: " + result.message());
      board.setError(result);
    }
    if (timing.sleep) {
      timing.sleep(ctx, delay);
    } else {
      sleepFor(ctx, delay, *timing.clock);
    }
    if (ctx.done()) return;
    // 16 is below 30 and becomes 32; 32 is not and stays, so 30 is the bound of the test, not the
    // longest wait.
    if (delay < std::chrono::seconds(30)) delay *= 2;
  }
}

void connectLoop(Settings& settings, StatusBoard& board, ActivationRequests& requests,
                 const Context& ctx, const BrokerService& service) {
  // The temporaries passed here live until the call returns, so the loop can refer to them
  // throughout.
  connectLoopWithClient(settings, board, requests, ctx, service, HttpClient{}, DialerSettings{},
                        BrokerTiming{});
}

}  // namespace bv
