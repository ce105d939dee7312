// The holder of the schedule document and its minute ticker.
//
// The document is a free-form JSON object, kept exactly as the server posted
// it (apart from `mac`), stored in "audio-schedule.json" of the data folder
// and only ever replaced whole: an evaluation that picked it up keeps using
// the object it picked up.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "schedule/schedule_match.h"

namespace bv {

class Settings;
class StatusBoard;

// The body limit of a posted schedule.
inline constexpr size_t kScheduleBodyLimit = 4194304;

// The document a new agent starts with: nothing scheduled.
json::Value defaultScheduleDocument();

// Checks what playback cannot do without: `blocks` an array of objects whose
// items are objects of a supported type (voice tracks 1..100, chimes) and
// whose `again_track` is 0..100. The first failure is returned, naming the
// block and item by index from 0.
Error validateSchedule(const json::Value& document);
// validateSchedule of a document whose `blocks` holds just this block (its
// errors name it block 0).
Error validateScheduleBlock(const json::Value& block);

// Hands a due block on to playback: the block, its index in `blocks`, and
// the time of the minute that found it due.
using QueueBlockFunc =
    std::function<Error(const json::Value& block, size_t index, TimePoint minute)>;

class ScheduleRunner {
 public:
  // The schedule lies in the configuration's data folder; load failures and
  // the errors of due blocks are recorded on the board; the ticker runs on
  // the clock.
  ScheduleRunner(Settings& settings, StatusBoard& board, Clock& clock, json::Value document);

  // Where due blocks go (set before Run). Without one a due block is only
  // logged.
  void setQueueBlock(QueueBlockFunc queue);
  // Whether voice is playing or queued, which a daily programme waits for
  // (set before Run). Without one the voice counts as idle.
  void setVoiceBusy(std::function<bool()> busy);

  // Parses text as the new document (numbers as float64), validates it,
  // stores it with `mac` "" and swaps it in. On any error the file and the
  // document in memory stay as they were.
  Error Save(std::string_view text);
  // The same for a document already parsed.
  Error saveDocument(json::Value document);
  // Reads the stored document into memory. A missing file is no error; a
  // file that does not read or parse as an object leaves the document in
  // memory as it is and is returned.
  Error load();
  std::string path();

  // The ticker: loads the stored document ("schedule load: %w" recorded),
  // then ticks once a second on the agent's clock until ctx ends.
  void Run(const Context& ctx);
  // One ticker step: while the agent is active, evaluates the minute of t
  // once, in its seconds 0 to 5.
  void tick(TimePoint t);
  // Evaluates one minute: every enabled block that is due and not skipped
  // is handed on, in the order of `blocks`; their errors are recorded and
  // the next blocks still run.
  void runDue(TimePoint t);

  // Today's daily programme's verdict on one block. A base block released
  // after the programme (base_after, the last start passed and busy absent
  // or false) stays released for the rest of the date.
  DailyGate dailyGateFor(const json::Value& document, const json::Value& block,
                         const ScheduleMinute& m, const std::function<bool()>& busy);
  DailyGate dailyGate(const DailyToday& today, const BlockRule& block, const ScheduleMinute& m,
                      const std::function<bool()>& busy);

  // The document in memory (shared: never changed in place).
  json::Value document();
  std::string lastRunMinute();
  std::string dailyAfterKey();

 private:
  void runDueMinute(const ScheduleMinute& m);
  // Swaps in a document with the rules of its blocks (read beforehand).
  void swapIn(json::Value document);

  std::shared_mutex mu_;
  json::Value config_;
  // The timing rules of config_'s blocks, in their order.
  std::shared_ptr<const std::vector<BlockRule>> rules_;
  std::string lastRunMinute_;
  std::string dailyAfterKey_;
  QueueBlockFunc queueBlock_;
  std::function<bool()> voiceBusy_;
  Settings& settings_;
  StatusBoard& board_;
  Clock& clock_;
};

}  // namespace bv
