// Memory of reading JSON that a hostile server can send: the peak of heap
// bytes in use while one broker envelope or request body is read, as a
// multiple of its size. Counters: "body_MB" the text read, "peak_MB" the
// highest heap use above what was in use before (malloc's own bookkeeping
// included), "peak_x_body" their ratio, "refused" 1 when the reader refused
// the text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/json.h"
#include "remote/broker.h"

namespace {

std::atomic<int64_t> inUse{0};
std::atomic<int64_t> peak{0};

void noteAllocated(void* p) {
  int64_t now = inUse.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

// Every heap allocation of the process is counted at the size malloc gave.
// (The replacement pair below is matched; GCC cannot see that once delete
// is inlined.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  noteAllocated(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  inUse.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

// A request envelope as the server sends one, with one more member holding
// `junk` (which the agent does not read).
std::string envelope(const std::string& junk) {
  return R"({"type":"request","id":"r-1","method":"GET","path":"/api/v1/pc/status",)"
         R"("content_type":"","body":"","junk":)" +
         junk + "}";
}

std::string zeros(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; i++) out += i ? ",0" : "0";
  return out + "]";
}

std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Reads `text` once per iteration with `read` and reports the peak.
template <class Read>
void measure(benchmark::State& state, const std::string& text, Read read) {
  int64_t highest = 0;
  bool refused = false;
  for (auto _ : state) {
    int64_t before = inUse.load();
    peak.store(before);
    refused = read(text);
    highest = std::max(highest, peak.load() - before);
  }
  state.counters["body_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(highest) / 1e6;
  state.counters["peak_x_body"] = static_cast<double>(highest) / static_cast<double>(text.size());
  state.counters["refused"] = refused ? 1 : 0;
}

bool readEnvelope(const std::string& text) {
  auto [message, err] = bv::decodeBrokerMessage(text);
  benchmark::DoNotOptimize(message.type.data());
  return static_cast<bool>(err);
}

bool readBody(const std::string& text) {
  auto [value, err] = bv::json::parseFirst(text, bv::json::ParseOptions{true});
  benchmark::DoNotOptimize(&value);
  return static_cast<bool>(err);
}

// The envelope seen in the field: 5 MB holding 2.5 million zeros.
void BM_EnvelopeOfZeros(benchmark::State& state) {
  measure(state, envelope(zeros(2'500'000)), readEnvelope);
}
BENCHMARK(BM_EnvelopeOfZeros)->Unit(benchmark::kMillisecond)->Iterations(3);

// An envelope nested n levels deep.
void BM_EnvelopeNestedDeep(benchmark::State& state) {
  measure(state, envelope(nested(static_cast<size_t>(state.range(0)))), readEnvelope);
}
BENCHMARK(BM_EnvelopeNestedDeep)
    ->Arg(9'999)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A request body (read as a handler reads one) of n zeros.
void BM_BodyOfZeros(benchmark::State& state) {
  measure(state, zeros(static_cast<size_t>(state.range(0))), readBody);
}
BENCHMARK(BM_BodyOfZeros)
    ->Arg(100'000)
    ->Arg(262'143)
    ->Arg(2'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A request body of n small objects, the shape of a schedule's lists.
void BM_BodyOfObjects(benchmark::State& state) {
  std::string text = "[";
  for (int64_t i = 0; i < state.range(0); i++) {
    if (i) text += ',';
    text += R"({"date":"2025-01-01","minute":)" + std::to_string(i % 1440) + "}";
  }
  text += "]";
  measure(state, text, readBody);
}
BENCHMARK(BM_BodyOfObjects)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
