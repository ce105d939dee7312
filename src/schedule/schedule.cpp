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

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An item's type: the words "tts", "chime" and "command" in any case, else
// the member read as an integer (-1 when absent).
int64_t itemType(const json::Value& item) {
  const json::Value* type = item.find("type");
  if (type != nullptr && type->isString()) {
    std::string word = lowerASCII(type->asString());
    if (word == "tts") return 0;
    if (word == "chime") return 3;
    if (word == "command") return 2;
  }
  return json::intNumber(type, -1);
}

std::string itemAt(size_t i, size_t j) {
  return "blocks[" + std::to_string(i) + "].items[" + std::to_string(j) + "]";
}

Error validateItem(const json::Value& item, size_t i, size_t j) {
  if (!item.isObject()) return Error::make(itemAt(i, j) + " must be an object");
  int64_t type = itemType(item);
  switch (type) {
    case 2:
      return Error::make(itemAt(i, j) +
                         ": physical control item type 2 is not supported on PC agents");
    case 0: {
      int64_t track =
          json::intNumber(item.find("tts_track"), json::intNumber(item.find("track"), 0));
      if (track < 1 || track > 100) return Error::make(itemAt(i, j) + ": TTS track must be 1..100");
      return Error();
    }
    case 3:
      return Error();
    default:
      return Error::make(itemAt(i, j) + ": unsupported item type " + std::to_string(type));
  }
}

}  // namespace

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

Error validateSchedule(const json::Value& document) {
  const json::Value* blocks = document.find("blocks");
  if (blocks == nullptr || !blocks->isArray()) return Error::make("blocks must be an array");
  const json::Array& list = blocks->asArray();
  for (size_t i = 0; i < list.size(); i++) {
    const json::Value& block = list[i];
    std::string at = "blocks[" + std::to_string(i) + "]";
    if (!block.isObject()) return Error::make(at + " must be an object");
    const json::Value* items = block.find("items");
    if (items != nullptr && items->isArray()) {
      const json::Array& entries = items->asArray();
      for (size_t j = 0; j < entries.size(); j++) {
        if (Error err = validateItem(entries[j], i, j)) return err;
      }
    }
    int64_t again = json::intNumber(block.find("again_track"), 0);
    if (again < 0 || again > 100) return Error::make(at + ": again_track must be 0..100");
  }
  return Error();
}

Error validateScheduleBlock(const json::Value& block) {
  json::Array blocks;
  blocks.push_back(block);
  json::Object document;
  document["blocks"] = json::Value::array(std::move(blocks));
  return validateSchedule(json::Value::object(std::move(document)));
}

ScheduleRunner::ScheduleRunner(Settings& settings, StatusBoard& board, Clock& clock,
                               json::Value document)
    : config_(std::move(document)),
      rules_(std::make_shared<const std::vector<BlockRule>>(blockRules(config_))),
      settings_(settings),
      board_(board),
      clock_(clock) {}

void ScheduleRunner::swapIn(json::Value document) {
  auto rules = std::make_shared<const std::vector<BlockRule>>(blockRules(document));
  std::unique_lock<std::shared_mutex> g(mu_);
  config_ = std::move(document);
  rules_ = std::move(rules);
}

void ScheduleRunner::setQueueBlock(QueueBlockFunc queue) {
  std::unique_lock<std::shared_mutex> g(mu_);
  queueBlock_ = std::move(queue);
}

void ScheduleRunner::setVoiceBusy(std::function<bool()> busy) {
  std::unique_lock<std::shared_mutex> g(mu_);
  voiceBusy_ = std::move(busy);
}

std::string ScheduleRunner::path() {
  return fs::joinPath(settings_.config().dataDir, std::string(kFileName));
}

Error ScheduleRunner::Save(std::string_view text) {
  auto [document, err] = json::parse(text);
  if (err) return err;
  return saveDocument(std::move(document));
}

Error ScheduleRunner::saveDocument(json::Value document) {
  // null decodes as an empty object (and then has no blocks).
  if (document.isNull()) document = json::Value::object();
  if (!document.isObject()) return json::kindError("the schedule", "an object", document);
  if (Error err = validateSchedule(document)) return err;
  // Copy the top level: the members the caller may still share stay as they are.
  json::Object members = document.asObject();
  members["mac"] = json::Value::string("");
  json::Value stored = json::Value::object(std::move(members));
  if (Error err = writeAtomic(path(), json::encode(stored))) return err;
  swapIn(std::move(stored));
  return Error();
}

Error ScheduleRunner::load() {
  auto [text, err] = fs::readFile(path());
  if (err) return is(err, errNotExist()) ? Error() : err;
  auto [document, parseErr] = json::parse(text);
  if (parseErr) return parseErr;
  // A stored value that is not an object (null included) is not taken: the
  // agent goes on with the document it has until the next POST replaces it.
  if (!document.isObject()) return json::kindError("the stored schedule", "an object", document);
  swapIn(std::move(document));
  return Error();
}

void ScheduleRunner::Run(const Context& ctx) {
  if (Error err = load()) board_.setError(wrap("schedule load", err));
  Clock& clock = clock_;
  std::mutex mu;
  std::condition_variable cv;
  constexpr auto kPeriod = std::chrono::seconds(1);
  TimePoint next = clock.now() + kPeriod;
  for (;;) {
    {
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
    if (next <= now) next = now;
  }
}

void ScheduleRunner::tick(TimePoint t) {
  // Nothing is recorded while inactive: an agent switched active within the
  // first six seconds of a minute still evaluates it.
  if (!settings_.isActive()) return;
  ScheduleMinute m = scheduleMinute(t);
  if (m.second > 5) return;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (m.stamp == lastRunMinute_) return;
    lastRunMinute_ = m.stamp;
  }
  runDueMinute(m);
}

void ScheduleRunner::runDue(TimePoint t) {
  runDueMinute(scheduleMinute(t));
}

void ScheduleRunner::runDueMinute(const ScheduleMinute& m) {
  json::Value document;
  std::shared_ptr<const std::vector<BlockRule>> rules;
  QueueBlockFunc queue;
  std::function<bool()> busy;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    document = config_;
    rules = rules_;
    queue = queueBlock_;
    busy = voiceBusy_;
  }
  if (!trueMember(document, "enable")) return;
  if (isExcluded(document, m)) return;
  DailyToday today = dailyToday(document, *rules, m);
  // A skip names a minute, not a block: looked up once, when a block is due.
  std::optional<bool> skipped;
  const json::Array& blocks = listMember(document, "blocks");
  for (size_t i = 0; i < blocks.size() && i < rules->size(); i++) {
    const BlockRule& rule = (*rules)[i];
    if (!rule.isObject || !rule.enabled) continue;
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
    if (Error err = queue(blocks[i], i, m.at)) board_.setError(err);
  }
}

DailyGate ScheduleRunner::dailyGateFor(const json::Value& document, const json::Value& block,
                                       const ScheduleMinute& m, const std::function<bool()>& busy) {
  return dailyGate(dailyToday(document, blockRules(document), m), blockRule(block), m, busy);
}

DailyGate ScheduleRunner::dailyGate(const DailyToday& today, const BlockRule& block,
                                    const ScheduleMinute& m, const std::function<bool()>& busy) {
  const DailyApply& apply = today.apply;
  int64_t dailyID = block.dailyID;
  if (dailyID > 0) {
    return apply.applies && apply.id == dailyID ? DailyGate::kDailyStart : DailyGate::kNotToday;
  }
  if (!apply.applies) return DailyGate::kRegular;
  const DailySpan& span = today.span;
  if (!span.present) {
    return apply.baseBefore || apply.baseAfter ? DailyGate::kRegular : DailyGate::kHeld;
  }
  if (apply.baseBefore && m.minuteOfDay < span.first) return DailyGate::kRegular;
  if (apply.baseAfter) {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (dailyAfterKey_ == m.date) return DailyGate::kRegular;
    if (m.minuteOfDay > span.last && (!busy || !busy())) {
      dailyAfterKey_ = m.date;
      return DailyGate::kRegular;
    }
  }
  return DailyGate::kHeld;
}

json::Value ScheduleRunner::document() {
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
