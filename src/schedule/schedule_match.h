// The timing rules of the schedule document: which minutes are excluded or
// skipped, when a block is due, and the daily programmes that replace the
// regular blocks on given dates. All of it reads one Korea-time minute and
// the typed document as it was picked up (whose malformed members have read
// as their defaults, so they never stop an evaluation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "schedule/schedule_document.h"

namespace bv {

// The Korea-time values of one evaluated time.
struct ScheduleMinute {
  TimePoint at;
  std::string date;   // YYYY-MM-DD
  std::string stamp;  // YYYYMMDDhhmm
  int hour = 0;
  int minuteOfDay = 0;  // hour * 60 + minute
  int second = 0;
  int monthDay = 1;
  int weekday = 0;               // 0 = Sunday ... 6 = Saturday
  bool lastDayOfMonth = false;   // tomorrow lies in another month
  bool lastWeekOfMonth = false;  // the date seven days later lies in another month
};

ScheduleMinute scheduleMinute(TimePoint t);

// Whether nothing starts in this minute: an `excluded_dates` entry for today
// or an `exclude_rules` entry ("weekly", "nth") whose hour window holds.
bool isExcluded(const ScheduleDocument& document, const ScheduleMinute& m);
// Whether a `skip_runs` entry names today and this minute. The block index
// plays no part: one entry skips every block due in the minute.
bool isSkipped(const ScheduleDocument& document, size_t blockIndex, const ScheduleMinute& m);

// The regular rule: validity dates, the main and extra times, and the day
// test of `repeat` (monthly, daily, or weekly by the weekday masks).
bool matchesBlock(const BlockRule& rule, const ScheduleMinute& m);
// The main time (not range-checked), then the extra times within 0..1439.
std::vector<int64_t> blockMinutes(const BlockRule& rule);
// A daily block starts at any of its minutes, whatever the day.
bool dailyStartsAt(const BlockRule& rule, const ScheduleMinute& m);

// Today's daily programme: the first `daily_dates` entry of today with a
// `schedule_id` above 0.
struct DailyApply {
  int64_t id = 0;
  bool baseBefore = false;
  bool baseAfter = false;
  bool applies = false;
};
DailyApply todayDailyApply(const ScheduleDocument& document, const ScheduleMinute& m);

// The first and last start minutes of the enabled blocks of a daily
// programme; present when there is one and the last is 0 or more.
struct DailySpan {
  int64_t first = 1440;
  int64_t last = -1;
  bool present = false;
};
DailySpan dailySpan(const std::vector<ScheduleBlock>& blocks, int64_t id);

// What today's daily programme means for one block.
enum class DailyGate {
  kRegular,     // no daily programme affects it: matchesBlock decides
  kDailyStart,  // a block of today's programme: dailyStartsAt decides
  kNotToday,    // a block of another programme: never due
  kHeld,        // a base block held back by today's programme: never due
};

// The document's daily programme for one minute, worked out once and used
// for every block of that minute.
struct DailyToday {
  DailyApply apply;
  DailySpan span;
};
DailyToday dailyToday(const ScheduleDocument& document, const ScheduleMinute& m);

}  // namespace bv
