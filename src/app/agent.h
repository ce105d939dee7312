// One running agent: its parts (the settings in force, the status board,
// the update gate, the open requests, the run), the playback, the schedule
// holder, the updater, and the workers that Run starts and stops. The
// composition root of the program: it builds the parts and hands each
// worker the parts it uses.
#pragma once

#include <memory>
#include <string>

#include "audio/audio_output.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "core/activation_requests.h"
#include "core/agent_run.h"
#include "core/settings.h"
#include "core/status_board.h"
#include "core/update_gate.h"
#include "playback/playback.h"
#include "schedule/schedule.h"
#include "update/update_check.h"

namespace bv {

class Agent {
 public:
  // Builds the settings (openSettings: the folders), the status board, the
  // update gate, the open requests, the playback over the sink (which the
  // settings bring in line with the configuration: the output opens when
  // the agent is active) and the schedule holder with the stored schedule;
  // a schedule that does not load is recorded as "schedule load: %w" and
  // the agent starts with the default document. The clock is the time the
  // parts read.
  static Result<std::unique_ptr<Agent>> build(const std::string& configPath,
                                              const std::string& version, AudioSink sink,
                                              const Config& cfg, Clock& clock = systemClock());

  // Keeps the PC awake and runs the workers (the scheduler's minute loop,
  // the broker connection, the update loop, the open-request worker and its
  // pipe) and the tray on the calling thread, until the tray is quit or the
  // user's session ends (no error) or ctx is cancelled (ctx's error). Every
  // worker has ended and the engine is closed before it returns; at the end
  // of a session, before the tray answers Windows.
  Error Run(const Context& ctx);

  Settings& settings() { return *settings_; }
  StatusBoard& board() { return *board_; }
  ActivationRequests& requests() { return *requests_; }
  Playback& playback() { return *playback_; }
  ScheduleRunner& schedule() { return *scheduler_; }
  Updater& updater() { return *updater_; }

 private:
  explicit Agent(Clock& clock) : clock_(clock) {}

  Clock& clock_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<StatusBoard> board_;
  std::unique_ptr<UpdateGate> gate_;
  std::unique_ptr<ActivationRequests> requests_;
  AgentRun run_;
  std::unique_ptr<Playback> playback_;
  std::unique_ptr<ScheduleRunner> scheduler_;
  // Last: its checks use the parts above and end first.
  std::unique_ptr<Updater> updater_;
};

}  // namespace bv
