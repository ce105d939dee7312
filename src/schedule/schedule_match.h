// The timing rules of the schedule document: which minutes are excluded or
// skipped, when a block is due, and the daily programmes that replace the
// regular blocks on given dates. All of it reads one Korea-time minute and
// the document as it was picked up; malformed members read as their
// defaults and never stop an evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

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

// A member read as an integer (json::intNumber; def when absent).
int64_t intMember(const json::Value& object, std::string_view key, int64_t def);
// A member read as a list: its elements when it is an array, else none.
const json::Array& listMember(const json::Value& object, std::string_view key);
// A member read as a boolean: true only when it holds JSON true.
bool trueMember(const json::Value& object, std::string_view key);

// Whether nothing starts in this minute: an `excluded_dates` entry for today
// or an `exclude_rules` entry ("weekly", "nth") whose hour window holds.
bool isExcluded(const json::Value& document, const ScheduleMinute& m);
// Whether a `skip_runs` entry names today and this minute. The block index
// plays no part: one entry skips every block due in the minute.
bool isSkipped(const json::Value& document, size_t blockIndex, const ScheduleMinute& m);

// The timing rule of one block, read from its members once: the document
// never changes in place, so its rules are read when it is swapped in and
// every minute's evaluation then works on numbers alone.
struct BlockRule {
  bool isObject = false;
  bool enabled = true;  // `enabled` not JSON false, `disabled` 0
  int64_t dailyID = 0;
  int64_t repeat = 0;
  int64_t monthDays = 0;  // month_days, else dm
  bool monthLast = false;
  std::string validFrom;  // empty: no limit
  std::string validTo;
  // The start times with the weekday mask of each: the main time first (as
  // read, not range-checked), then every element of extra_times as read
  // (-1 when it is no integer), each with its extra_weekdays mask or the
  // block's own.
  struct Start {
    int64_t minute;
    int64_t weekdays;
  };
  std::vector<Start> starts;
};
BlockRule blockRule(const json::Value& block);
std::vector<BlockRule> blockRules(const json::Value& document);

// `enabled` not JSON false and `disabled` (as an integer) 0.
bool blockEnabled(const json::Value& block);
// The regular rule: validity dates, the main and extra times, and the day
// test of `repeat` (monthly, daily, or weekly by the weekday masks).
bool matchesBlock(const json::Value& block, const ScheduleMinute& m);
// The main time (not range-checked), then the extra times within 0..1439.
std::vector<int64_t> blockMinutes(const json::Value& block);
// A daily block starts at any of its minutes, whatever the day.
bool dailyStartsAt(const json::Value& block, const ScheduleMinute& m);

// The same over a rule already read.
bool matchesBlock(const BlockRule& rule, const ScheduleMinute& m);
std::vector<int64_t> blockMinutes(const BlockRule& rule);
bool dailyStartsAt(const BlockRule& rule, const ScheduleMinute& m);

// Today's daily programme: the first `daily_dates` entry of today with a
// `schedule_id` above 0.
struct DailyApply {
  int64_t id = 0;
  bool baseBefore = false;
  bool baseAfter = false;
  bool applies = false;
};
DailyApply todayDailyApply(const json::Value& document, const ScheduleMinute& m);

// The first and last start minutes of the enabled blocks of a daily
// programme; present when there is one and the last is 0 or more.
struct DailySpan {
  int64_t first = 1440;
  int64_t last = -1;
  bool present = false;
};
DailySpan dailySpan(const json::Array& blocks, int64_t id);
DailySpan dailySpan(const std::vector<BlockRule>& rules, int64_t id);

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
DailyToday dailyToday(const json::Value& document, const std::vector<BlockRule>& rules,
                      const ScheduleMinute& m);

}  // namespace bv
