/*
 * Decides, for one minute of Korea time, what the typed schedule says about it. scheduleMinute
 * works out the calendar values once, and the other functions compare them with the document
 * without changing either. Exclusions, skips, regular matching and daily programmes are separate
 * questions here; none of the functions combines them into a verdict, so a caller has to ask each
 * one it needs.
 */
#include "schedule/schedule_match.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/kst.h"

namespace bv {

namespace {

// The range check keeps the shift defined and leaves out the sign bit. Mask 62 has bits 1 to 5
// set, Monday to Friday.
bool bitSet(int64_t mask, int64_t bit) {
  return bit >= 0 && bit < 63 && ((mask >> bit) & 1) != 0;
}

// start_hour <= hour < end_hour (defaults 0 and 24); a window never wraps
// past midnight.
bool hourWindowHolds(int64_t startHour, int64_t endHour, int hour) {
  return startHour <= hour && hour < endHour;
}

bool ruleExcludes(const ExcludeRule& rule, const ScheduleMinute& m) {
  switch (rule.kind) {
    case ExcludeRule::Kind::kWeekly:
      return bitSet(rule.weekdays, m.weekday);
    case ExcludeRule::Kind::kNth:
      if (rule.weekday != m.weekday) return false;
      // Days 1 to 7 are the first such weekday, 8 to 14 the second. nth 5 also means the last one:
      // the 25th of a 30-day month is a fourth, yet 25 + 7 leaves the month, so both 4 and 5
      // match.
      return (rule.nth == 5 && m.lastWeekOfMonth) || rule.nth == (m.monthDay - 1) / 7 + 1;
  }
  return false;
}

// The day test of one start time of a block.
bool dayMatches(const BlockRule& rule, int64_t weekdays, const ScheduleMinute& m) {
  if (rule.repeat == 1) {
    // Bit 0 is the 1st of the month. monthLast adds the last day, whatever its number.
    return bitSet(rule.monthDays, m.monthDay - 1) || (rule.monthLast && m.lastDayOfMonth);
  }
  if (rule.repeat == 2 || rule.repeat == 3) return true;
  // Any other repeat value, 0 included, is weekly.
  return bitSet(weekdays, m.weekday);
}

}  // namespace

ScheduleMinute scheduleMinute(TimePoint t) {
  using namespace std::chrono;
  std::tm k = kstTime(t);
  ScheduleMinute m;
  m.at = t;
  char date[64];
  // Zero-padded, year first, because matchesBlock compares dates as text.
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
  // Adding hours moves by whole calendar days because Korea time has no daylight saving.
  m.lastDayOfMonth = kstTime(t + hours(24)).tm_mon != k.tm_mon;
  m.lastWeekOfMonth = kstTime(t + hours(24 * 7)).tm_mon != k.tm_mon;
  return m;
}

bool isExcluded(const ScheduleDocument& document, const ScheduleMinute& m) {
  for (const ExcludedDate& entry : document.excludedDates) {
    if (entry.date == m.date && hourWindowHolds(entry.startHour, entry.endHour, m.hour))
      return true;
  }
  for (const ExcludeRule& rule : document.excludeRules) {
    if (hourWindowHolds(rule.startHour, rule.endHour, m.hour) && ruleExcludes(rule, m)) return true;
  }
  return false;
}

bool isSkipped(const ScheduleDocument& document, size_t /*blockIndex*/, const ScheduleMinute& m) {
  for (const SkipRun& entry : document.skipRuns) {
    if (entry.date == m.date && entry.minute == m.minuteOfDay) return true;
  }
  return false;
}

bool matchesBlock(const BlockRule& rule, const ScheduleMinute& m) {
  // Text order equals date order for YYYY-MM-DD, and both limits are inclusive. `enabled` and
  // `dailyID` are not looked at here.
  if (!rule.validFrom.empty() && m.date < rule.validFrom) return false;
  if (!rule.validTo.empty() && m.date > rule.validTo) return false;
  for (const BlockRule::Start& start : rule.starts) {
    // Minute and mask must hold for the same start; one start's mask never admits another's
    // minute.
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

// Validity dates, weekday masks and `repeat` are all ignored.
bool dailyStartsAt(const BlockRule& rule, const ScheduleMinute& m) {
  for (const BlockRule::Start& start : rule.starts) {
    if (start.minute == m.minuteOfDay) return true;
  }
  return false;
}

DailyApply todayDailyApply(const ScheduleDocument& document, const ScheduleMinute& m) {
  for (const DailyDate& entry : document.dailyDates) {
    if (entry.date == m.date) return {entry.scheduleID, entry.baseBefore, entry.baseAfter, true};
  }
  return {};
}

// Starts of 540, 600 and 1080 give first 540 and last 1080. With no matching block the span keeps
// 1440 and -1 and is not present.
DailySpan dailySpan(const std::vector<ScheduleBlock>& blocks, int64_t id) {
  DailySpan span;
  bool collected = false;
  for (const ScheduleBlock& block : blocks) {
    if (!block.isObject || block.rule.dailyID != id || !block.rule.enabled) continue;
    for (int64_t minute : blockMinutes(block.rule)) {
      span.first = std::min(span.first, minute);
      span.last = std::max(span.last, minute);
      collected = true;
    }
  }
  // A negative main time is collected but can't raise last above -1, so alone it makes no span.
  span.present = collected && span.last >= 0;
  return span;
}

DailyToday dailyToday(const ScheduleDocument& document, const ScheduleMinute& m) {
  DailyToday today;
  today.apply = todayDailyApply(document, m);
  // Without a programme today the span stays at its defaults, not present.
  if (today.apply.applies) today.span = dailySpan(document.blocks, today.apply.id);
  return today;
}

}  // namespace bv
