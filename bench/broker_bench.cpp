// Broker round trips: a pc/status request envelope from the test server
// through the real TLS websocket on loopback to the agent, and its response
// envelope back, served one at a time. Counters: round trips per second and
// the 50th and 99th percentile of one round trip in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "api/control_api.h"
#include "base/crypto.h"
#include "core/ensure_config.h"
#include "remote/broker.h"
#include "remote/websocket.h"
#include "support/agent_parts.h"
#include "support/tempdir.h"
#include "support/test_agent.h"
#include "support/tls_server.h"

namespace {

using namespace std::chrono_literals;

// The benchmark thread plays the server and a second thread runs the agent's connection. Setup
// failures skip the run, and once that thread exists, each way out cancels and joins it first.
void BM_BrokerStatusRoundTrip(benchmark::State& state) {
  bvtest::TlsTestServer server;
  bvtest::TempDir dir;
  std::string path = dir.file("config.dpapi");
  auto [cfg, err] = bv::ensureConfig(path, server.origin());
  if (err) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  cfg.standalone = false;
  auto [app, appErr] = bvtest::buildAgent(path, "1.0.25", nullptr, cfg);
  if (appErr) {
    state.SkipWithError(appErr.message().c_str());
    return;
  }
  bv::DialerSettings dialer;
  dialer.rootsPem = server.caPem();
  auto [ctx, cancel] = bv::withCancel(bv::Context());
  bv::Device device{app.settings(), app.board(), app.playback(), app.clock()};
  // Both callbacks hold references to device and app on this stack frame, so the connection thread
  // must be joined before the function returns.
  bv::BrokerService service{
      [&](bv::http::ReplyWriter& w, bv::http::Request& r) { bv::serveControl(device, w, r); },
      [&] { return app.board().status().toJSON(); }};
  // The init-capture gives the thread its own copy of the context; the rest is captured by
  // reference.
  std::thread conn([&, c = ctx] {
    bv::connectOnceWithDialer(app.settings(), app.board(), c, service, dialer, bv::BrokerTiming{});
  });
  auto peer = server.nextPeer(10s);
  if (!peer) {
    cancel();
    conn.join();
    state.SkipWithError("no connection");
    return;
  }

  // Matched as a prefix, so it relies on type being the first member of the encoded envelope.
  const std::string kResponse = "{\"type\":\"response\"";
  bv::BrokerMessage req{"request", "", "GET", "/api/v1/pc/status", "", "", "", {}};
  std::vector<double> micros;
  micros.reserve(1 << 20);
  uint64_t n = 0;
  bool failed = false;
  for (auto _ : state) {
    req.id = std::to_string(++n);
    auto start = std::chrono::steady_clock::now();
    peer->sendText(req.encode());
    // Other text messages are passed over. The 5 s limit applies to each wait, not to the whole
    // round trip.
    for (;;) {
      auto e = peer->next(5s);
      if (!e || e->kind != bvtest::WsEvent::kText) {
        failed = true;
        break;
      }
      if (e->data.rfind(kResponse, 0) == 0) break;
    }
    if (failed) break;
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  // Cancelling comes before the join, which waits for the connection call to return.
  cancel();
  conn.join();
  if (failed) {
    state.SkipWithError("round trip failed");
    return;
  }
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    // The index is truncated: with 10 samples, p = 0.99 gives 9.9, so index 9, the largest. The
    // min keeps p = 1 in range.
    return micros.empty() ? 0.0 : micros[std::min(micros.size() - 1, size_t(p * micros.size()))];
  };
  state.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}
// Wall time is used because the round trip is largely spent waiting on other threads, which this
// thread's CPU time would miss.
BENCHMARK(BM_BrokerStatusRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
