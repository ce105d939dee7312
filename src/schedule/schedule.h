// The holder of the schedule document and its minute ticker.
//
// The document is a free-form JSON object, kept exactly as the server posted
// it (apart from `mac`), stored in "audio-schedule.json" of the data folder
// and only ever replaced whole, together with its typed form, read when it is
// swapped in: an evaluation that picked it up keeps using what it picked up.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "schedule/schedule_document.h"
#include "schedule/schedule_match.h"

namespace bv {

class Settings;
class StatusBoard;

// The body limit of a posted schedule.
inline constexpr size_t kScheduleBodyLimit = 4194304;

// The document a new agent starts with: nothing scheduled.
json::Value defaultScheduleDocument();

// Hands a due block on to playback: the block, its index in `blocks`, and
// the time of the minute that found it due.
using QueueBlockFunc =
    std::function<Error(const ScheduleBlock& block, size_t index, TimePoint minute)>;

class ScheduleRunner {
 public:
  // The schedule lies in the configuration's data folder; the errors of due
  // blocks are recorded on the board; the ticker runs on the clock.
  ScheduleRunner(Settings& settings, StatusBoard& board, Clock& clock, json::Value document);

  // Where due blocks go (set before Run). Without one a due block is only
  // logged.
  void setQueueBlock(QueueBlockFunc queue);
  // Whether voice is playing or queued, which a daily programme waits for
  // (set before Run). Without one the voice counts as idle.
  void setVoiceBusy(std::function<bool()> busy);

  // Parses text as the new document (numbers as float64), reads and
  // validates it, stores it with `mac` "" and swaps it in. On any error the
  // file and the document in memory stay as they were.
  Error Save(std::string_view text);
  // The same for a document already parsed.
  Error saveDocument(json::Value document);
  // Reads the stored document into memory (not validated: its blocks are
  // refused one by one when they play). A missing file is no error; a file
  // that does not read or parse as an object leaves the document in memory
  // as it is and is returned. The agent loads once, when it is built.
  Error load();
  std::string path();

  // The ticker: ticks once a second on the agent's clock until ctx ends.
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
  DailyGate dailyGateFor(const ScheduleDocument& document, const ScheduleBlock& block,
                         const ScheduleMinute& m, const std::function<bool()>& busy);
  DailyGate dailyGate(const DailyToday& today, const BlockRule& block, const ScheduleMinute& m,
                      const std::function<bool()>& busy);

  // The document in memory as posted (shared: never changed in place).
  json::Value document();
  // The same in typed form.
  std::shared_ptr<const ScheduleDocument> typed();
  std::string lastRunMinute();
  std::string dailyAfterKey();

 private:
  void runDueMinute(const ScheduleMinute& m);
  // Swaps in a document read beforehand.
  void swapIn(ScheduleDocument document);

  std::shared_mutex mu_;
  std::shared_ptr<const ScheduleDocument> config_;
  std::string lastRunMinute_;
  std::string dailyAfterKey_;
  QueueBlockFunc queueBlock_;
  std::function<bool()> voiceBusy_;
  Settings& settings_;
  StatusBoard& board_;
  Clock& clock_;
};

}  // namespace bv
