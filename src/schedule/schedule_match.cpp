#include "schedule/schedule_match.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <utility>

#include "base/kst.h"

namespace bv {

namespace {

// A member read as text equal to `want` (a member that is not a string
// never equals).
bool textEquals(const json::Value& object, std::string_view key, const std::string& want) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->isString() && v->asString() == want;
}

bool bitSet(int64_t mask, int64_t bit) {
  return bit >= 0 && bit < 63 && ((mask >> bit) & 1) != 0;
}

// start_hour <= hour < end_hour (defaults 0 and 24); a window never wraps
// past midnight.
bool hourWindowHolds(const json::Value& entry, int hour) {
  return intMember(entry, "start_hour", 0) <= hour && hour < intMember(entry, "end_hour", 24);
}

bool ruleExcludes(const json::Value& rule, const ScheduleMinute& m) {
  const json::Value* kind = rule.find("kind");
  if (kind == nullptr || !kind->isString()) return false;
  if (kind->asString() == "weekly") return bitSet(intMember(rule, "weekdays", 0), m.weekday);
  if (kind->asString() == "nth") {
    if (intMember(rule, "weekday", -1) != m.weekday) return false;
    int64_t nth = intMember(rule, "nth", 0);
    return (nth == 5 && m.lastWeekOfMonth) || nth == (m.monthDay - 1) / 7 + 1;
  }
  return false;
}

// The day test of one start time of a block.
bool dayMatches(const BlockRule& rule, int64_t weekdays, const ScheduleMinute& m) {
  if (rule.repeat == 1) {
    return bitSet(rule.monthDays, m.monthDay - 1) || (rule.monthLast && m.lastDayOfMonth);
  }
  if (rule.repeat == 2 || rule.repeat == 3) return true;
  return bitSet(weekdays, m.weekday);
}

// hour * 60 + minute as the server's own 64-bit arithmetic makes it: a sum
// beyond 64 bits wraps around (and names no minute of a day but by chance).
int64_t mainMinute(int64_t hour, int64_t minute) {
  return static_cast<int64_t>(static_cast<uint64_t>(hour) * 60 + static_cast<uint64_t>(minute));
}

const json::Array& listOf(const json::Value* v) {
  static const json::Array kNone;
  return v != nullptr && v->isArray() ? v->asArray() : kNone;
}

}  // namespace

ScheduleMinute scheduleMinute(TimePoint t) {
  using namespace std::chrono;
  std::tm k = kstTime(t);
  ScheduleMinute m;
  m.at = t;
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", k.tm_year + 1900, k.tm_mon + 1, k.tm_mday);
  m.date = date;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d", k.tm_year + 1900, k.tm_mon + 1,
                k.tm_mday, k.tm_hour, k.tm_min);
  m.stamp = stamp;
  m.hour = k.tm_hour;
  m.minuteOfDay = k.tm_hour * 60 + k.tm_min;
  m.second = k.tm_sec;
  m.monthDay = k.tm_mday;
  m.weekday = k.tm_wday;
  m.lastDayOfMonth = kstTime(t + hours(24)).tm_mon != k.tm_mon;
  m.lastWeekOfMonth = kstTime(t + hours(24 * 7)).tm_mon != k.tm_mon;
  return m;
}

int64_t intMember(const json::Value& object, std::string_view key, int64_t def) {
  return json::intNumber(object.find(key), def);
}

const json::Array& listMember(const json::Value& object, std::string_view key) {
  return listOf(object.find(key));
}

bool trueMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->isBool() && v->asBool();
}

bool isExcluded(const json::Value& document, const ScheduleMinute& m) {
  for (const json::Value& entry : listMember(document, "excluded_dates")) {
    if (textEquals(entry, "date", m.date) && hourWindowHolds(entry, m.hour)) return true;
  }
  for (const json::Value& rule : listMember(document, "exclude_rules")) {
    if (hourWindowHolds(rule, m.hour) && ruleExcludes(rule, m)) return true;
  }
  return false;
}

bool isSkipped(const json::Value& document, size_t /*blockIndex*/, const ScheduleMinute& m) {
  for (const json::Value& entry : listMember(document, "skip_runs")) {
    if (textEquals(entry, "date", m.date) && intMember(entry, "minute", -1) == m.minuteOfDay)
      return true;
  }
  return false;
}

BlockRule blockRule(const json::Value& block) {
  BlockRule rule;
  if (!block.isObject()) return rule;
  rule.isObject = true;
  // The members it reads, in byte order as the object keeps them: one merge
  // of the two lists.
  enum Member {
    kDailyID,
    kDisabled,
    kDM,
    kEnabled,
    kExtraTimes,
    kExtraWeekdays,
    kMonthDays,
    kMonthLast,
    kRepeat,
    kStartHour,
    kStartMin,
    kValidFrom,
    kValidTo,
    kWeekdays,
    kMembers
  };
  static constexpr std::string_view kNames[kMembers] = {
      "daily_id",       "disabled",   "dm",         "enabled", "extra_times",
      "extra_weekdays", "month_days", "month_last", "repeat",  "start_hour",
      "start_min",      "valid_from", "valid_to",   "weekdays"};
  const json::Value* v[kMembers] = {};
  size_t k = 0;
  for (const auto& [key, value] : block.asObject()) {
    while (k < kMembers && kNames[k] < key) k++;
    if (k == kMembers) break;
    if (kNames[k] == key) v[k] = &value;
  }
  bool enabledFalse = v[kEnabled] != nullptr && v[kEnabled]->isBool() && !v[kEnabled]->asBool();
  rule.enabled = !enabledFalse && json::intNumber(v[kDisabled], 0) == 0;
  rule.dailyID = json::intNumber(v[kDailyID], 0);
  rule.repeat = json::intNumber(v[kRepeat], 0);
  rule.monthDays = json::intNumber(v[kMonthDays], json::intNumber(v[kDM], 0));
  rule.monthLast = v[kMonthLast] != nullptr && v[kMonthLast]->isBool() && v[kMonthLast]->asBool();
  for (auto [member, out] : {std::pair{kValidFrom, &rule.validFrom}, {kValidTo, &rule.validTo}}) {
    if (v[member] != nullptr && v[member]->isString()) *out = v[member]->asString();
  }
  int64_t weekdays = json::intNumber(v[kWeekdays], 127);
  rule.starts.push_back(
      {mainMinute(json::intNumber(v[kStartHour], 0), json::intNumber(v[kStartMin], 0)), weekdays});
  const json::Array& extra = listOf(v[kExtraTimes]);
  const json::Array& masks = listOf(v[kExtraWeekdays]);
  for (size_t j = 0; j < extra.size(); j++) {
    rule.starts.push_back({json::intNumber(&extra[j], -1),
                           j < masks.size() ? json::intNumber(&masks[j], weekdays) : weekdays});
  }
  return rule;
}

std::vector<BlockRule> blockRules(const json::Value& document) {
  std::vector<BlockRule> rules;
  const json::Array& blocks = listMember(document, "blocks");
  rules.reserve(blocks.size());
  for (const json::Value& block : blocks) rules.push_back(blockRule(block));
  return rules;
}

bool matchesBlock(const BlockRule& rule, const ScheduleMinute& m) {
  if (!rule.validFrom.empty() && m.date < rule.validFrom) return false;
  if (!rule.validTo.empty() && m.date > rule.validTo) return false;
  for (const BlockRule::Start& start : rule.starts) {
    if (start.minute == m.minuteOfDay && dayMatches(rule, start.weekdays, m)) return true;
  }
  return false;
}

std::vector<int64_t> blockMinutes(const BlockRule& rule) {
  std::vector<int64_t> minutes;
  for (size_t j = 0; j < rule.starts.size(); j++) {
    int64_t minute = rule.starts[j].minute;
    if (j == 0 || (minute >= 0 && minute <= 1439)) minutes.push_back(minute);
  }
  return minutes;
}

bool dailyStartsAt(const BlockRule& rule, const ScheduleMinute& m) {
  for (const BlockRule::Start& start : rule.starts) {
    if (start.minute == m.minuteOfDay) return true;
  }
  return false;
}

bool blockEnabled(const json::Value& block) {
  return blockRule(block).enabled;
}

bool matchesBlock(const json::Value& block, const ScheduleMinute& m) {
  return matchesBlock(blockRule(block), m);
}

std::vector<int64_t> blockMinutes(const json::Value& block) {
  return blockMinutes(blockRule(block));
}

bool dailyStartsAt(const json::Value& block, const ScheduleMinute& m) {
  return dailyStartsAt(blockRule(block), m);
}

DailyApply todayDailyApply(const json::Value& document, const ScheduleMinute& m) {
  for (const json::Value& entry : listMember(document, "daily_dates")) {
    if (!textEquals(entry, "date", m.date)) continue;
    int64_t id = intMember(entry, "schedule_id", 0);
    if (id <= 0) continue;
    return {id, trueMember(entry, "base_before"), trueMember(entry, "base_after"), true};
  }
  return {};
}

DailySpan dailySpan(const std::vector<BlockRule>& rules, int64_t id) {
  DailySpan span;
  bool collected = false;
  for (const BlockRule& rule : rules) {
    if (!rule.isObject || rule.dailyID != id || !rule.enabled) continue;
    for (int64_t minute : blockMinutes(rule)) {
      span.first = std::min(span.first, minute);
      span.last = std::max(span.last, minute);
      collected = true;
    }
  }
  span.present = collected && span.last >= 0;
  return span;
}

DailySpan dailySpan(const json::Array& blocks, int64_t id) {
  std::vector<BlockRule> rules;
  rules.reserve(blocks.size());
  for (const json::Value& block : blocks) rules.push_back(blockRule(block));
  return dailySpan(rules, id);
}

DailyToday dailyToday(const json::Value& document, const std::vector<BlockRule>& rules,
                      const ScheduleMinute& m) {
  DailyToday today;
  today.apply = todayDailyApply(document, m);
  if (today.apply.applies) today.span = dailySpan(rules, today.apply.id);
  return today;
}

}  // namespace bv
