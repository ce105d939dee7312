// The evaluation of one schedule minute (runDue) over a document as large as
// the schedule route accepts: 10,000 blocks in a body of up to 4 MiB. Every
// block starts at the evaluated minute, so each one goes through the whole
// timing rule (with a daily programme of base_after: also its gate); the due blocks are handed to a
// playback seam that only counts them. Counters: "blocks", "body_MB" the posted text, "due" the
// blocks handed on per evaluation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/ensure_config.h"
#include "schedule/schedule.h"
#include "support/agent_parts.h"
#include "support/tempdir.h"

namespace {

using namespace bv;

constexpr int kBlocks = 10000;

// 2025-03-05 (a Wednesday) 08:30:00 in Korea.
TimePoint evaluated() {
  using namespace std::chrono;
  return TimePoint(sys_days{year{2025} / 3 / 5}) + hours(8 - 9) + minutes(30);
}

// A block of the kind the server sends, with a long name so that 10,000 of
// them fill the body limit about as far as the reader's element limit
// (262,144 values and names) lets them; the rule varies with i.
std::string block(int i, bool daily) {
  std::string b = R"({"name":")" + std::to_string(i) + std::string(180, 'n') +
                  R"(","start_hour":8,"start_min":30,)";
  switch (i % 4) {
    case 0:
      b += R"("weekdays":)" + std::to_string(1 + i % 127) + ",";
      break;
    case 1:
      b += R"("repeat":1,"month_days":)" + std::to_string(i) + R"(,"month_last":true,)";
      break;
    case 2:
      b += R"("repeat":2,)";
      break;
    default:
      b += R"("weekdays":62,"valid_from":"2025-01-01","valid_to":"2025-12-31",)";
  }
  if (daily && i % 10 == 0) b += R"("daily_id":)" + std::to_string(1 + i % 3) + ",";
  b += R"("extra_times":[900],"items":[{"type":"tts","tts_track":)" + std::to_string(1 + i % 100) +
       "}]}";
  return b;
}

std::string document(bool daily) {
  std::string d = R"({"enable":true,"broadcast_gap_seconds":2,"blocks":[)";
  for (int i = 0; i < kBlocks; i++) {
    if (i > 0) d += ",";
    d += block(i, daily);
  }
  d += R"(],"exclude_rules":[{"kind":"weekly","weekdays":1,"start_hour":0,"end_hour":6},)"
       R"({"kind":"nth","nth":5,"weekday":1}],)"
       R"("excluded_dates":[{"date":"2025-01-01"},{"date":"2025-02-01","start_hour":9}],)"
       R"("skip_runs":[{"date":"2025-03-04","minute":510}])";
  if (daily) {
    d += R"(,"daily_dates":[{"date":"2025-03-05","schedule_id":2,"base_after":true}])";
  }
  return d + "}";
}

void runDueOverBlocks(benchmark::State& state) {
  bool daily = state.range(0) != 0;
  bvtest::TempDir dir;
  std::string configPath = dir.file("config.dpapi");
  auto [cfg, cfgErr] = ensureConfig(configPath, "https://127.0.0.1:1");
  if (cfgErr) {
    state.SkipWithError(cfgErr.message().c_str());
    return;
  }
  auto [app, appErr] = bvtest::openAgentParts(configPath, "bench", cfg);
  if (appErr) {
    state.SkipWithError(appErr.message().c_str());
    return;
  }
  ScheduleRunner runner(app.settings(), app.board(), app.clock(), defaultScheduleDocument());
  int64_t due = 0;
  runner.setQueueBlock([&due](const ScheduleBlock&, size_t, TimePoint) {
    due++;
    return Error();
  });
  std::string text = document(daily);
  if (Error err = runner.Save(text)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  TimePoint t = evaluated();
  for (auto _ : state) runner.runDue(t);
  state.counters["blocks"] = kBlocks;
  state.counters["body_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["due"] = static_cast<double>(due) / static_cast<double>(state.iterations());
}

BENCHMARK(runDueOverBlocks)->ArgName("daily")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
