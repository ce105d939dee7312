#include "app/agent.h"

#include <thread>
#include <vector>

#include "api/control_api.h"
#include "audio/sleep.h"
#include "base/fs.h"
#include "base/guard.h"
#include "base/log.h"
#include "desktop/activation.h"
#include "desktop/browser.h"
#include "desktop/native_message.h"
#include "desktop/open_requests.h"
#include "desktop/tray.h"
#include "remote/broker.h"
#include "schedule/block_play.h"

namespace bv {

Result<std::unique_ptr<Agent>> Agent::build(const std::string& configPath,
                                            const std::string& version, AudioSink sink,
                                            const Config& cfg, Clock& clock) {
  auto [settings, err] = openSettings(configPath, cfg);
  if (err) return err;
  std::unique_ptr<Agent> agent(new Agent(clock));
  agent->settings_ = std::move(settings);
  Settings& s = *agent->settings_;
  agent->board_ = std::make_unique<StatusBoard>(s, version);
  StatusBoard& board = *agent->board_;
  agent->gate_ = std::make_unique<UpdateGate>(s, board);
  agent->requests_ = std::make_unique<ActivationRequests>(s, board, clock);
  agent->playback_ = std::make_unique<Playback>(s, board, clock, std::move(sink));
  Playback& playback = *agent->playback_;
  agent->scheduler_ = std::make_unique<ScheduleRunner>(s, board, clock, defaultScheduleDocument());
  if (Error loadErr = agent->scheduler_->load()) board.setError(wrap("schedule load", loadErr));
  // A due block plays behind the voice already there; its background's stop
  // time is reckoned from the minute that found it due.
  agent->scheduler_->setQueueBlock(
      [&s, &playback](const ScheduleBlock& block, size_t, TimePoint minute) {
        return queueBlockAt(s, playback, block, BlockPlace::kBehind, minute);
      });
  agent->scheduler_->setVoiceBusy([&playback] { return playback.voiceBusy(); });
  agent->updater_ = std::make_unique<Updater>(
      UpdaterParts{s, board, *agent->gate_, agent->run_, playback, clock});
  return {std::move(agent), Error()};
}

Error Agent::Run(const Context& ctx) {
  Settings& settings = *settings_;
  StatusBoard& board = *board_;
  ActivationRequests& requests = *requests_;
  if (auto [exe, exeErr] = fs::executablePath(); !exeErr) removeUpdateLeftovers(exe);
  // Before the first check, which skips a version that rolled back.
  updater_->reviewLastUpdate();
  auto [runCtx, cancelRun] = run_.beginRun(ctx);
  auto& cancel = cancelRun;  // a plain variable: the stop's lambda captures it
  if (Error err = inhibitSleep()) board.setError(err);

  Device device{settings, board, *playback_, clock_, scheduler_.get(), updater_.get()};
  BrokerService broker{
      [&device](http::ReplyWriter& w, http::Request& r) { serveControl(device, w, r); },
      [&board] { return board.status().toJSON(); }};

  std::vector<std::thread> others;
  others.push_back(startThread("scheduler", [this, c = runCtx] { scheduler_->Run(c); }));
  others.push_back(startThread("update loop", [this, c = runCtx] { updater_->updateLoop(c); }));
  others.push_back(startThread(
      "broker connection", [&, c = runCtx] { connectLoop(settings, board, requests, c, broker); }));
  std::thread activation = startThread("open requests", [&, c = runCtx] {
    activationWorker(
        requests, board, c, [&settings] { return managementPageLink(settings.config().serverURL); },
        openBrowser, showNativeError, kOpenRequestWait);
  });
  others.push_back(startThread("open-request pipe", [&board, &requests, c = runCtx] {
    if (Error err = serveActivationPipe(c, board, requests)) {
      logLine(err.message());
      board.setError(errorw("PC 열기 요청 수신 채널 오류(웹사이트에서 PC 열기 불가): %w", err));
    }
  }));

  // The one way the run stops, whoever asks first: the end of the tray or
  // the end of the user's session, which Windows tells only the tray's
  // window and after which it may end the process at once. Every worker
  // has ended and the output is closed when it returns. Both callers run on
  // this thread, the tray's.
  bool stopped = false;
  auto stop = [&] {
    if (stopped) return;
    stopped = true;
    allowSleep();
    cancel();
    // The open-request worker may be waiting on a box the user has not
    // closed; the stop closes it.
    closeNativeErrors();
    activation.join();
    if (Error err = playback_->close()) logLine("audio output close: " + err.message());
    // The other workers end on their own once the run is cancelled; they use
    // this agent, so it waits for them before it can go.
    for (std::thread& t : others) t.join();
  };
  TrayActions tray;
  tray.open = [&requests] { requests.requestActivation(ActivationKind::kProtocol); };
  tray.endSession = stop;
  runTray(settings, board, clock_, runCtx, cancel, tray);

  Error result = ctx.err();
  stop();
  return result;
}

}  // namespace bv
