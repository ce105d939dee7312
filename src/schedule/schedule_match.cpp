#include "schedule/schedule_match.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/kst.h"

namespace bv {

namespace {

int64_t intMember(const json::Value& object, std::string_view key, int64_t def) {
  return json::intNumber(object.find(key), def);
}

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
bool dayMatches(const json::Value& block, int64_t weekdayMask, const ScheduleMinute& m) {
  int64_t repeat = intMember(block, "repeat", 0);
  if (repeat == 1) {
    int64_t days = intMember(block, "month_days", intMember(block, "dm", 0));
    return bitSet(days, m.monthDay - 1) || (trueMember(block, "month_last") && m.lastDayOfMonth);
  }
  if (repeat == 2 || repeat == 3) return true;
  return bitSet(weekdayMask, m.weekday);
}

int64_t mainMinute(const json::Value& block) {
  return intMember(block, "start_hour", 0) * 60 + intMember(block, "start_min", 0);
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

const json::Array& listMember(const json::Value& object, std::string_view key) {
  static const json::Array kNone;
  const json::Value* v = object.find(key);
  return v != nullptr && v->isArray() ? v->asArray() : kNone;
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

bool blockEnabled(const json::Value& block) {
  const json::Value* enabled = block.find("enabled");
  if (enabled != nullptr && enabled->isBool() && !enabled->asBool()) return false;
  return intMember(block, "disabled", 0) == 0;
}

bool matchesBlock(const json::Value& block, const ScheduleMinute& m) {
  const json::Value* from = block.find("valid_from");
  if (from != nullptr && from->isString() && !from->asString().empty() && m.date < from->asString())
    return false;
  const json::Value* to = block.find("valid_to");
  if (to != nullptr && to->isString() && !to->asString().empty() && m.date > to->asString())
    return false;
  int64_t blockMask = intMember(block, "weekdays", 127);
  if (mainMinute(block) == m.minuteOfDay && dayMatches(block, blockMask, m)) return true;
  const json::Array& extra = listMember(block, "extra_times");
  if (extra.empty()) return false;
  const json::Array& extraMasks = listMember(block, "extra_weekdays");
  for (size_t j = 0; j < extra.size(); j++) {
    if (json::intNumber(&extra[j], -1) != m.minuteOfDay) continue;
    int64_t mask = j < extraMasks.size() ? json::intNumber(&extraMasks[j], blockMask) : blockMask;
    if (dayMatches(block, mask, m)) return true;
  }
  return false;
}

std::vector<int64_t> blockMinutes(const json::Value& block) {
  std::vector<int64_t> minutes{mainMinute(block)};
  for (const json::Value& e : listMember(block, "extra_times")) {
    int64_t v = json::intNumber(&e, -1);
    if (v >= 0 && v <= 1439) minutes.push_back(v);
  }
  return minutes;
}

bool dailyStartsAt(const json::Value& block, const ScheduleMinute& m) {
  if (mainMinute(block) == m.minuteOfDay) return true;
  for (const json::Value& e : listMember(block, "extra_times")) {
    if (json::intNumber(&e, -1) == m.minuteOfDay) return true;
  }
  return false;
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

DailySpan dailySpan(const json::Array& blocks, int64_t id) {
  DailySpan span;
  bool collected = false;
  for (const json::Value& block : blocks) {
    if (!block.isObject() || intMember(block, "daily_id", 0) != id || !blockEnabled(block))
      continue;
    for (int64_t minute : blockMinutes(block)) {
      span.first = std::min(span.first, minute);
      span.last = std::max(span.last, minute);
      collected = true;
    }
  }
  span.present = collected && span.last >= 0;
  return span;
}

DailyToday dailyToday(const json::Value& document, const ScheduleMinute& m) {
  DailyToday today;
  today.apply = todayDailyApply(document, m);
  if (today.apply.applies) today.span = dailySpan(listMember(document, "blocks"), today.apply.id);
  return today;
}

}  // namespace bv
