/*
 * Turns a JSON schedule into typed structs and words the reasons for refusing one. readSchedule
 * walks the document from the top and passes every element of `blocks` to readScheduleBlock, which
 * picks the known members in one pass, fills the timing rule and items from them, and notes the
 * first refusal as text. Reading never stops at a bad value; the refusal merely travels with the
 * block. scheduleError and blockError later turn that text into an Error, so the validate
 * functions are a full reading followed by a look at the refusals.
 */
#include "schedule/schedule_document.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/strings.h"

namespace bv {

namespace {

using json::Value;

// ---------------------------------------------------------------- member readers

// A member read as an integer (json::intNumber; def when absent).
int64_t intOf(const Value* v, int64_t def) {
  return json::intNumber(v, def);
}

// Present (whatever its value) as the member read as an integer.
std::optional<int64_t> presentInt(const Value* v, int64_t def) {
  // Keeps "absent" apart from "present but unreadable": a null pointer gives nullopt, while a
  // member that is no integer gives def.
  if (v == nullptr) return std::nullopt;
  return intOf(v, def);
}

// True only when the member holds JSON true.
bool isTrue(const Value* v) {
  return v != nullptr && v->isBool() && v->asBool();
}

// The member's text; "" when it is absent or not a string.
std::string textOf(const Value* v) {
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

// The member's elements when it is an array, else none.
const json::Array& listOf(const Value* v) {
  // Static, because a reference to it is returned and has to outlive the call.
  static const json::Array kNone;
  return v != nullptr && v->isArray() ? v->asArray() : kNone;
}

// ---------------------------------------------------------------- items

// An item's type as validation reads it: the words "tts", "chime" and
// "command" in any case, else the member read as an integer (-1 when absent).
int64_t checkedType(const Value* type) {
  if (type != nullptr && type->isString()) {
    std::string word = asciiLower(type->asString());
    if (word == "tts") return 0;
    if (word == "chime") return 3;
    if (word == "command") return 2;
  }
  return intOf(type, -1);
}

// Fills what playback reads and judges nothing. An element that is no object yields a default item
// with isObject false, so later items keep their index.
ScheduleItem readItem(const Value& item) {
  ScheduleItem out;
  if (!item.isObject()) return out;
  out.isObject = true;
  const Value* type = item.find("type");
  out.type = type != nullptr && type->isString() && asciiLower(type->asString()) == "chime"
                 ? 3
                 : intOf(type, 0);
  // The inner read is the default of the outer one: `track` counts when `tts_track` is absent or
  // no integer, and 0 when neither gives a number.
  out.track = intOf(item.find("tts_track"), intOf(item.find("track"), 0));
  out.chimeFile = textOf(item.find("mp3_file"));
  if (out.chimeFile.empty()) out.chimeFile = textOf(item.find("file"));
  return out;
}

// What validation refuses in an item, after "blocks[i]"; "" when nothing.
std::string itemRefusal(const Value& item, const ScheduleItem& read, size_t j) {
  std::string at = ".items[" + std::to_string(j) + "]";
  if (!item.isObject()) return at + " must be an object";
  // Read again from the JSON rather than taken from read.type, which is 0 for an absent type and
  // for "command" alike. Here these give -1 and 2, so both are refused instead of passing as voice
  // items.
  int64_t type = checkedType(item.find("type"));
  switch (type) {
    case 2:
      return at + ": physical control item type 2 is not supported on PC agents";
    case 0:
      return read.track < 1 || read.track > 100 ? at + ": TTS track must be 1..100" : "";
    case 3:
      return "";
    default:
      return at + ": unsupported item type " + std::to_string(type);
  }
}

// ---------------------------------------------------------------- blocks

// The members a block is read by, in byte order as the object keeps them:
// one merge of the two lists picks them all.
enum Member {
  kAfterPlay,
  kAgainTrack,
  kBgFolder,
  kBgStopHour,
  kBgStopMin,
  kBgVol,
  kDailyID,
  kDisabled,
  kDM,
  kDuckMode,
  kEnabled,
  kExtraTimes,
  kExtraWeekdays,
  kGapDS,
  kGapSeconds,
  kItems,
  kLoopFrom,
  kLoopTimes,
  kLoopTo,
  kMonthDays,
  kMonthLast,
  kRepeat,
  kStartHour,
  kStartMin,
  kValidFrom,
  kValidTo,
  kWeekdays,
  kWN2Folder,
  kWN2Vol,
  kMembers
};
// Entry i must name the member of enum value i, and the enum must follow the same sorted order.
// The assertion below proves the sorting but not the pairing, so insert a new name at the same
// place in both. A forgotten name leaves an empty string at the end, which breaks the sorting and
// fails the build.
constexpr std::array<std::string_view, kMembers> kNames = {
    "after_play",     "again_track", "bg_folder",   "bg_stop_hour", "bg_stop_min", "bg_vol",
    "daily_id",       "disabled",    "dm",          "duck_mode",    "enabled",     "extra_times",
    "extra_weekdays", "gap_ds",      "gap_seconds", "items",        "loop_from",   "loop_times",
    "loop_to",        "month_days",  "month_last",  "repeat",       "start_hour",  "start_min",
    "valid_from",     "valid_to",    "weekdays",    "wn2_folder",   "wn2_vol"};
static_assert(std::is_sorted(kNames.begin(), kNames.end()));

using Members = std::array<const Value*, kMembers>;

// The result points into the block's own values, so it is usable only while the block lives;
// absent members stay null.
Members pickMembers(const json::Object& block) {
  Members v{};
  size_t k = 0;
  for (const auto& [key, value] : block) {
    while (k < kMembers && kNames[k] < key) k++;
    // Past the last known name, the remaining keys sort higher still and can't match.
    if (k == kMembers) break;
    // An unknown key matches nothing and leaves k in place: "color" moves k past "bg_vol" to
    // "daily_id", which then waits for its own key.
    if (kNames[k] == key) v[k] = &value;
  }
  return v;
}

// hour * 60 + minute as the server's own 64-bit arithmetic makes it: a sum
// beyond 64 bits wraps around (and names no minute of a day but by chance).
int64_t mainMinute(int64_t hour, int64_t minute) {
  // Worked in unsigned numbers, where overflow wraps; in signed ones it would be undefined. 7 and
  // 30 give 450.
  return static_cast<int64_t>(static_cast<uint64_t>(hour) * 60 + static_cast<uint64_t>(minute));
}

// Builds the timing rule. The main time must be the first entry of starts, since blockMinutes
// treats index 0 as the main time.
BlockRule readRule(const Members& v) {
  BlockRule rule;
  // An absent or non-boolean `enabled` leaves the block on; JSON false switches it off, as does a
  // non-zero `disabled`.
  bool enabledFalse = v[kEnabled] != nullptr && v[kEnabled]->isBool() && !v[kEnabled]->asBool();
  rule.enabled = !enabledFalse && intOf(v[kDisabled], 0) == 0;
  rule.dailyID = intOf(v[kDailyID], 0);
  rule.repeat = intOf(v[kRepeat], 0);
  rule.monthDays = intOf(v[kMonthDays], intOf(v[kDM], 0));
  rule.monthLast = isTrue(v[kMonthLast]);
  rule.validFrom = textOf(v[kValidFrom]);
  rule.validTo = textOf(v[kValidTo]);
  // 127 sets bits 0 to 6, so a block without a mask runs on all seven weekdays.
  int64_t weekdays = intOf(v[kWeekdays], 127);
  rule.starts.push_back({mainMinute(intOf(v[kStartHour], 0), intOf(v[kStartMin], 0)), weekdays});
  const json::Array& extra = listOf(v[kExtraTimes]);
  const json::Array& masks = listOf(v[kExtraWeekdays]);
  for (size_t j = 0; j < extra.size(); j++) {
    // Masks pair with extra times by position: extra_times [540, 600] with extra_weekdays [2]
    // gives 540 the mask 2 and 600 the block's own. An unreadable time is therefore kept as -1,
    // which equals no minute of a day, rather than dropped, which would shift the later masks.
    rule.starts.push_back(
        {intOf(&extra[j], -1), j < masks.size() ? intOf(&masks[j], weekdays) : weekdays});
  }
  return rule;
}

}  // namespace

// Copies everything out of the JSON, so the result holds no pointer into it. The refusal text
// starts with its own separator because blockError appends it directly to "blocks[i]".
ScheduleBlock readScheduleBlock(const Value& block) {
  ScheduleBlock out;
  if (!block.isObject()) {
    out.refusal = " must be an object";
    return out;
  }
  out.isObject = true;
  const Members v = pickMembers(block.asObject());
  out.rule = readRule(v);

  const json::Array& items = listOf(v[kItems]);
  out.items.reserve(items.size());
  for (size_t j = 0; j < items.size(); j++) {
    out.items.push_back(readItem(items[j]));
    // Once a refusal is set it stays, so the message names the first bad item; the items after it
    // are still read.
    if (out.refusal.empty()) out.refusal = itemRefusal(items[j], out.items.back(), j);
  }

  out.afterPlay = intOf(v[kAfterPlay], 0);
  out.bgFolder = textOf(v[kBgFolder]);
  out.bgVol = intOf(v[kBgVol], -1);
  out.duckMode = intOf(v[kDuckMode], -1);
  out.wn2Vol = intOf(v[kWN2Vol], -1);
  out.wn2Folder = textOf(v[kWN2Folder]);
  out.bgStopHour = presentInt(v[kBgStopHour], -1);
  out.bgStopMin = presentInt(v[kBgStopMin], -1);
  out.gapDS = presentInt(v[kGapDS], -1);
  out.gapSeconds = presentInt(v[kGapSeconds], -1);
  // One of the four members is enough: `again_track` 5 alone gives a loop with from -1, to -1,
  // times 1 and againTrack 5.
  if (v[kLoopFrom] != nullptr || v[kLoopTo] != nullptr || v[kLoopTimes] != nullptr ||
      v[kAgainTrack] != nullptr) {
    out.loop = BlockLoop{intOf(v[kLoopFrom], -1), intOf(v[kLoopTo], -1), intOf(v[kLoopTimes], 1),
                         intOf(v[kAgainTrack], 0)};
  }
  int64_t again = intOf(v[kAgainTrack], 0);
  // Checked last, so an item's refusal takes precedence over this one.
  if (out.refusal.empty() && (again < 0 || again > 100)) {
    out.refusal = ": again_track must be 0..100";
  }
  return out;
}

// Takes the document by value to keep it as the source.
ScheduleDocument readSchedule(Value document) {
  ScheduleDocument out;
  const Value* blocks = document.find("blocks");
  // Tells a missing list from an empty one: `blocks` [] is valid, no `blocks` is refused.
  out.hasBlockList = blocks != nullptr && blocks->isArray();
  const json::Array& list = listOf(blocks);
  out.blocks.reserve(list.size());
  // Refused blocks are kept too, so an index here is the index in the posted array.
  for (const Value& block : list) out.blocks.push_back(readScheduleBlock(block));
  out.enable = isTrue(document.find("enable"));

  for (const Value& entry : listOf(document.find("excluded_dates"))) {
    const Value* date = entry.find("date");
    if (date == nullptr || !date->isString()) continue;
    out.excludedDates.push_back(
        {date->asString(), intOf(entry.find("start_hour"), 0), intOf(entry.find("end_hour"), 24)});
  }
  for (const Value& entry : listOf(document.find("exclude_rules"))) {
    std::string kind = textOf(entry.find("kind"));
    ExcludeRule rule;
    if (kind == "weekly") {
      rule.kind = ExcludeRule::Kind::kWeekly;
      rule.weekdays = intOf(entry.find("weekdays"), 0);
    } else if (kind == "nth") {
      rule.kind = ExcludeRule::Kind::kNth;
      rule.weekday = intOf(entry.find("weekday"), -1);
      rule.nth = intOf(entry.find("nth"), 0);
    } else {
      // Another kind, or the same word in other letter case, is dropped.
      continue;
    }
    rule.startHour = intOf(entry.find("start_hour"), 0);
    rule.endHour = intOf(entry.find("end_hour"), 24);
    out.excludeRules.push_back(rule);
  }
  for (const Value& entry : listOf(document.find("skip_runs"))) {
    const Value* date = entry.find("date");
    if (date == nullptr || !date->isString()) continue;
    // An entry without a readable minute gets -1 and so skips nothing.
    out.skipRuns.push_back({date->asString(), intOf(entry.find("minute"), -1)});
  }
  for (const Value& entry : listOf(document.find("daily_dates"))) {
    const Value* date = entry.find("date");
    int64_t id = intOf(entry.find("schedule_id"), 0);
    // Dropped here so that todayDailyApply can take the first entry of a date without checking its
    // id.
    if (date == nullptr || !date->isString() || id <= 0) continue;
    out.dailyDates.push_back({date->asString(), id, isTrue(entry.find("base_before")),
                              isTrue(entry.find("base_after"))});
  }
  out.broadcastGapSeconds = intOf(document.find("broadcast_gap_seconds"), 0);
  // Must come last: `blocks` and `list` point into document until here.
  out.source = std::move(document);
  return out;
}

Error scheduleError(const ScheduleDocument& document) {
  if (!document.hasBlockList) return Error::make("blocks must be an array");
  for (size_t i = 0; i < document.blocks.size(); i++) {
    if (Error err = blockError(document.blocks[i], i)) return err;
  }
  return Error();
}

// Joins index and refusal, for example "blocks[2].items[0]: TTS track must be 1..100".
Error blockError(const ScheduleBlock& block, size_t index) {
  if (block.refusal.empty()) return Error();
  return Error::make("blocks[" + std::to_string(index) + "]" + block.refusal);
}

// Works on a copy, as readSchedule takes its argument by value.
Error validateSchedule(const Value& document) {
  return scheduleError(readSchedule(document));
}

Error validateScheduleBlock(const Value& block) {
  return blockError(readScheduleBlock(block), 0);
}

}  // namespace bv
