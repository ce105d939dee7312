/*
 * Keeps the broadcast schedule and starts its blocks when their minute comes. Run wakes about once
 * a second, tick lets one evaluation per minute through, and runDueMinute hands the due blocks to
 * the function set by setQueueBlock. The document is an immutable snapshot behind a shared
 * pointer: saving or loading replaces the pointer, and an evaluation under way finishes with the
 * one it picked. mu_ guards that pointer, the two callbacks and the two markers lastRunMinute_ and
 * dailyAfterKey_.
 */
#include "schedule/schedule.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "config/config.h"
#include "core/settings.h"
#include "core/status_board.h"

namespace bv {

namespace {

constexpr std::string_view kFileName = "audio-schedule.json";

}  // namespace

// The schedule starts switched off with empty lists, so it plays nothing until another document
// replaces it.
json::Value defaultScheduleDocument() {
  json::Object doc;
  doc["enable"] = json::Value::boolean(false);
  for (const char* list :
       {"blocks", "exclude_rules", "excluded_dates", "skip_runs", "daily_dates"}) {
    doc[list] = json::Value::array();
  }
  doc["broadcast_gap_seconds"] = json::Value::integer(0);
  return json::Value::object(std::move(doc));
}

ScheduleRunner::ScheduleRunner(Settings& settings, StatusBoard& board, Clock& clock,
                               json::Value document)
    : config_(std::make_shared<const ScheduleDocument>(readSchedule(std::move(document)))),
      settings_(settings),
      board_(board),
      clock_(clock) {}

// The new document is built before the lock is taken, which keeps readers waiting only for the
// pointer swap. Whoever still holds the old pointer can go on reading it.
void ScheduleRunner::swapIn(ScheduleDocument document) {
  auto typed = std::make_shared<const ScheduleDocument>(std::move(document));
  std::unique_lock<std::shared_mutex> g(mu_);
  config_ = std::move(typed);
}

void ScheduleRunner::setQueueBlock(QueueBlockFunc queue) {
  std::unique_lock<std::shared_mutex> g(mu_);
  queueBlock_ = std::move(queue);
}

void ScheduleRunner::setVoiceBusy(std::function<bool()> busy) {
  std::unique_lock<std::shared_mutex> g(mu_);
  voiceBusy_ = std::move(busy);
}

// Worked out anew on each call, so a changed data folder takes effect with the next save or load.
std::string ScheduleRunner::path() {
  return fs::joinPath(settings_.config().dataDir, std::string(kFileName));
}

Error ScheduleRunner::Save(std::string_view text) {
  auto [document, err] = json::parse(text);
  if (err) return err;
  return saveDocument(std::move(document));
}

// The order is check, write, swap. If the check or the write fails, the running schedule stays as
// it was, and a new one becomes active only once it is on disk.
Error ScheduleRunner::saveDocument(json::Value document) {
  // null decodes as an empty object (and then has no blocks).
  if (document.isNull()) document = json::Value::object();
  if (!document.isObject()) return json::kindError("the schedule", "an object", document);
  // Copy the top level: the members the caller may still share stay as they are.
  json::Object members = document.asObject();
  // Overwritten before the document is read, so the value the caller sent is neither stored nor
  // kept in memory.
  members["mac"] = json::Value::string("");
  ScheduleDocument read = readSchedule(json::Value::object(std::move(members)));
  if (Error err = scheduleError(read)) return err;
  if (Error err = writeAtomic(path(), json::encode(read.source))) return err;
  swapIn(std::move(read));
  return Error();
}

Error ScheduleRunner::load() {
  auto [text, err] = fs::readFile(path());
  // A missing file is normal before the first save: the current document stays and no error is
  // reported.
  if (err) return is(err, errNotExist()) ? Error() : err;
  auto [document, parseErr] = json::parse(text);
  if (parseErr) return parseErr;
  // A stored value that is not an object (null included) is not taken: the
  // agent goes on with the document it has until the next POST replaces it.
  if (!document.isObject()) return json::kindError("the stored schedule", "an object", document);
  swapIn(readSchedule(std::move(document)));
  return Error();
}

void ScheduleRunner::Run(const Context& ctx) {
  Clock& clock = clock_;
  std::mutex mu;
  std::condition_variable cv;
  constexpr auto kPeriod = std::chrono::seconds(1);
  TimePoint next = clock.now() + kPeriod;
  for (;;) {
    {
      // The mutex and condition variable are local and nobody signals them, and the predicate
      // stays false. The wait therefore ends only when next is reached or ctx is cancelled.
      std::unique_lock<std::mutex> lk(mu);
      if (waitFor(
              ctx, lk, cv, next, [] { return false; }, clock) == WaitResult::kCancelled)
        return;
    }
    tick(clock.now());
    // Like a ticker whose channel holds one tick: a step that overran its
    // period is followed by one more at once, and the missed ones are gone.
    TimePoint now = clock.now();
    next += kPeriod;
    // With next at 10 s, a step that ends at 10.4 s leaves the next one at 11 s. If it ends at
    // 13.2 s, one step runs at once and the following one is due at 14.2 s.
    if (next <= now) next = now;
  }
}

void ScheduleRunner::tick(TimePoint t) {
  // Nothing is recorded while inactive: an agent switched active within the
  // first six seconds of a minute still evaluates it.
  if (!settings_.isActive()) return;
  ScheduleMinute m = scheduleMinute(t);
  // Seconds 0 to 5 are accepted, so a late wake-up does not lose the minute. If no tick falls
  // within them, the minute is not made up for.
  if (m.second > 5) return;
  {
    // An exclusive lock, because the test and the update must be one step. The minute is marked
    // before its blocks run, so a block that fails is not tried again by a later tick. The lock
    // must be released before runDueMinute, which takes mu_ itself.
    std::unique_lock<std::shared_mutex> g(mu_);
    if (m.stamp == lastRunMinute_) return;
    lastRunMinute_ = m.stamp;
  }
  runDueMinute(m);
}

// Goes past the checks of tick: neither the active state nor the second matters, and the minute is
// not recorded. Calling it twice for the same minute queues the due blocks twice.
void ScheduleRunner::runDue(TimePoint t) {
  runDueMinute(scheduleMinute(t));
}

void ScheduleRunner::runDueMinute(const ScheduleMinute& m) {
  std::shared_ptr<const ScheduleDocument> picked;
  QueueBlockFunc queue;
  std::function<bool()> busy;
  {
    // Everything needed is copied under the lock and used after its release. Holding it through
    // the loop would deadlock, since dailyGate may lock mu_ exclusively.
    std::shared_lock<std::shared_mutex> g(mu_);
    picked = config_;
    queue = queueBlock_;
    busy = voiceBusy_;
  }
  const ScheduleDocument& document = *picked;
  if (!document.enable) return;
  if (isExcluded(document, m)) return;
  DailyToday today = dailyToday(document, m);
  // A skip names a minute, not a block: looked up once, when a block is due.
  std::optional<bool> skipped;
  const std::vector<ScheduleBlock>& blocks = document.blocks;
  for (size_t i = 0; i < blocks.size(); i++) {
    const BlockRule& rule = blocks[i].rule;
    if (!blocks[i].isObject || !rule.enabled) continue;
    bool due = false;
    switch (dailyGate(today, rule, m, busy)) {
      case DailyGate::kRegular:
        due = matchesBlock(rule, m);
        break;
      case DailyGate::kDailyStart:
        due = dailyStartsAt(rule, m);
        break;
      case DailyGate::kNotToday:
      case DailyGate::kHeld:
        break;
    }
    if (!due) continue;
    if (!skipped) skipped = isSkipped(document, i, m);
    if (*skipped) continue;
    if (!queue) {
      logLine("schedule: block " + std::to_string(i) + " due at " + m.stamp +
              " but no block playback is set");
      continue;
    }
    // A block that cannot be queued is reported on the status board, and the loop goes on with the
    // remaining blocks.
    if (Error err = queue(blocks[i], i, m.at)) board_.setError(err);
  }
}

// Not a pure query: through dailyGate it can set dailyAfterKey_ and thereby open the rest of the
// day for the regular blocks.
DailyGate ScheduleRunner::dailyGateFor(const ScheduleDocument& document, const ScheduleBlock& block,
                                       const ScheduleMinute& m, const std::function<bool()>& busy) {
  return dailyGate(dailyToday(document, m), block.rule, m, busy);
}

// Decides how a block takes part in a day that may have a daily programme. Take a span from minute
// 600 to 720 with both base flags set: a regular block may run at 540, is held at 630, and may run
// again from 721 on, once the voice is quiet.
DailyGate ScheduleRunner::dailyGate(const DailyToday& today, const BlockRule& block,
                                    const ScheduleMinute& m, const std::function<bool()>& busy) {
  const DailyApply& apply = today.apply;
  int64_t dailyID = block.dailyID;
  // A block with a daily ID belongs to that programme alone and runs only on days when this very
  // ID applies.
  if (dailyID > 0) {
    return apply.applies && apply.id == dailyID ? DailyGate::kDailyStart : DailyGate::kNotToday;
  }
  if (!apply.applies) return DailyGate::kRegular;
  const DailySpan& span = today.span;
  // Without a span there is no before or after, so either flag frees the regular blocks for the
  // whole day.
  if (!span.present) {
    return apply.baseBefore || apply.baseAfter ? DailyGate::kRegular : DailyGate::kHeld;
  }
  if (apply.baseBefore && m.minuteOfDay < span.first) return DailyGate::kRegular;
  if (apply.baseAfter) {
    // Held while busy() is called, so that callback must not call back into a method of this class
    // that locks mu_.
    std::unique_lock<std::shared_mutex> g(mu_);
    // Once opened, the time after the span stays open for this date. Otherwise the voice of the
    // first regular block would hold back the next ones. Storing the date makes the marker lapse
    // the next day.
    if (dailyAfterKey_ == m.date) return DailyGate::kRegular;
    // Without a callback the voice counts as quiet.
    if (m.minuteOfDay > span.last && (!busy || !busy())) {
      dailyAfterKey_ = m.date;
      return DailyGate::kRegular;
    }
  }
  return DailyGate::kHeld;
}

json::Value ScheduleRunner::document() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return config_->source;
}

// The caller gets a share in the snapshot and can read it without the lock, but will not see later
// changes through it.
std::shared_ptr<const ScheduleDocument> ScheduleRunner::typed() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return config_;
}

std::string ScheduleRunner::lastRunMinute() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return lastRunMinute_;
}

std::string ScheduleRunner::dailyAfterKey() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return dailyAfterKey_;
}

}  // namespace bv
