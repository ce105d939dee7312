/*
 * Checks the pure functions that decide whether a block is due at a given minute. An instant is
 * first turned into a ScheduleMinute holding Korea's date, minute and weekday, and JSON text into
 * typed blocks or documents; the matching functions see only those. The tests then cover a block's
 * own rule, its list of start minutes, the exclusions and skips of the whole document, and the
 * daily programme that applies on a date. Weekday masks count from bit 0 for Sunday, month day
 * masks from bit 0 for the 1st.
 */
#include "schedule/schedule_match.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "schedule/schedule_time.h"

namespace bv {
namespace {

using stest::kst;
using stest::typedBlock;
using stest::typedDoc;

// The stamp stops at the minute, so the seconds appear only in their own field. The last week is
// the last seven days of the month: 24 March 2025 still has a 31st seven days later and is outside
// it, while the 25th is inside. In the leap year 2024, 28 February is in the last week but is not
// the last day.
TEST(ScheduleMinute, KoreaValuesOfAnInstant) {
  struct Case {
    TimePoint t;
    std::string date, stamp;
    int hour, minuteOfDay, second, monthDay, weekday;
    bool lastDay, lastWeek;
  } cases[] = {
      // 23:59:59 UTC on 27 Feb is already 08:59:59 on the 28th in Korea.
      {TimePoint(std::chrono::sys_days{std::chrono::year{2025} / 2 / 27}) +
           std::chrono::seconds(86399),
       "2025-02-28", "202502280859", 8, 539, 59, 28, 5, true, true},
      {kst(2025, 3, 5, 0, 0), "2025-03-05", "202503050000", 0, 0, 0, 5, 3, false, false},
      {kst(2024, 2, 28, 23, 59, 5), "2024-02-28", "202402282359", 23, 1439, 5, 28, 3, false, true},
      {kst(2024, 2, 29, 12, 0), "2024-02-29", "202402291200", 12, 720, 0, 29, 4, true, true},
      {kst(2025, 12, 31, 8, 30), "2025-12-31", "202512310830", 8, 510, 0, 31, 3, true, true},
      {kst(2025, 3, 24, 8, 30), "2025-03-24", "202503240830", 8, 510, 0, 24, 1, false, false},
      {kst(2025, 3, 25, 8, 30), "2025-03-25", "202503250830", 8, 510, 0, 25, 2, false, true},
  };
  for (const Case& c : cases) {
    ScheduleMinute m = scheduleMinute(c.t);
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(m.date, c.date);
    EXPECT_EQ(m.stamp, c.stamp);
    EXPECT_EQ(m.hour, c.hour);
    EXPECT_EQ(m.minuteOfDay, c.minuteOfDay);
    EXPECT_EQ(m.second, c.second);
    EXPECT_EQ(m.monthDay, c.monthDay);
    EXPECT_EQ(m.weekday, c.weekday);
    EXPECT_EQ(m.lastDayOfMonth, c.lastDay);
    EXPECT_EQ(m.lastWeekOfMonth, c.lastWeek);
  }
}

// One block against Korea times: due or not.
struct MatchCase {
  // Printed on failure, as several cases share the same block text.
  const char* name;
  const char* block;
  TimePoint t;
  bool due;
};

// Blocks without a start are due at 00:00, which is why many cases use midnight. Weekdays 62 is
// binary 111110, Monday to Friday. An extra time takes the mask at its own position in
// extra_weekdays, or the block's mask when there is none: 600 gets 1, Sunday only, while 900 keeps
// 62. For months, dm 4 is bit 2, the 3rd, and 1073741824 is bit 30, the 31st. In the byte
// comparison case '3' sorts after '0', so 2025-3-1 counts as later than 2025-03-05.
TEST(MatchesBlock, RegularRule) {
  // 2025-03-05 is a Wednesday, 2025-03-02 a Sunday, 2025-02-28 a Friday and
  // the last day of its month.
  const MatchCase cases[] = {
      {"no weekdays: every day", R"({"start_hour":8,"start_min":30})", kst(2025, 3, 2, 8, 30),
       true},
      {"no weekdays, Wednesday", R"({"start_hour":8,"start_min":30})", kst(2025, 3, 5, 8, 30),
       true},
      {"a minute early", R"({"start_hour":8,"start_min":30})", kst(2025, 3, 5, 8, 29), false},
      {"a minute late", R"({"start_hour":8,"start_min":30})", kst(2025, 3, 5, 8, 31), false},
      {"no start: midnight", R"({})", kst(2025, 3, 5, 0, 0), true},
      {"weekdays 62 on Wednesday", R"({"start_hour":9,"weekdays":62})", kst(2025, 3, 5, 9, 0),
       true},
      {"weekdays 62 on Sunday", R"({"start_hour":9,"weekdays":62})", kst(2025, 3, 2, 9, 0), false},
      {"weekdays 0", R"({"start_hour":9,"weekdays":0})", kst(2025, 3, 5, 9, 0), false},
      {"stored float hour 8.9 reads 8", R"({"start_hour":8.9,"start_min":30})",
       kst(2025, 3, 5, 8, 30), true},
      {"hour as text", R"({"start_hour":"8","start_min":"30"})", kst(2025, 3, 5, 8, 30), true},
      {"weekdays as text that does not parse: none", R"({"start_hour":9,"weekdays":"x"})",
       kst(2025, 3, 5, 9, 0), true},
      // Extra times with their own masks: 10:00 on Sundays only, 15:00 on
      // the block's own Monday-to-Friday.
      {"extra 10:00 on Sunday", R"({"weekdays":62,"extra_times":[600,900],"extra_weekdays":[1]})",
       kst(2025, 3, 2, 10, 0), true},
      {"extra 10:00 on Wednesday",
       R"({"weekdays":62,"extra_times":[600,900],"extra_weekdays":[1]})", kst(2025, 3, 5, 10, 0),
       false},
      {"extra 15:00 on Wednesday",
       R"({"weekdays":62,"extra_times":[600,900],"extra_weekdays":[1]})", kst(2025, 3, 5, 15, 0),
       true},
      {"extra 15:00 on Sunday", R"({"weekdays":62,"extra_times":[600,900],"extra_weekdays":[1]})",
       kst(2025, 3, 2, 15, 0), false},
      {"extra mask that is no number keeps the block mask",
       R"({"weekdays":62,"extra_times":[600],"extra_weekdays":[null]})", kst(2025, 3, 5, 10, 0),
       true},
      {"extra time out of range never matches", R"({"start_hour":1,"extra_times":[1440,-5]})",
       kst(2025, 3, 5, 0, 0), false},
      // Monthly.
      {"monthly day 1 on the 1st", R"({"repeat":1,"month_days":1,"month_last":true})",
       kst(2025, 3, 1, 0, 0), true},
      {"monthly last day on 28 Feb 2025", R"({"repeat":1,"month_days":1,"month_last":true})",
       kst(2025, 2, 28, 0, 0), true},
      {"monthly on the 15th", R"({"repeat":1,"month_days":1,"month_last":true})",
       kst(2025, 2, 15, 0, 0), false},
      {"monthly 28 Feb 2024 is no last day", R"({"repeat":1,"month_days":1,"month_last":true})",
       kst(2024, 2, 28, 0, 0), false},
      {"monthly by dm 4 on the 3rd", R"({"repeat":1,"dm":4})", kst(2025, 2, 3, 0, 0), true},
      {"monthly by dm 4 on the 4th", R"({"repeat":1,"dm":4})", kst(2025, 2, 4, 0, 0), false},
      {"month_days wins over dm", R"({"repeat":1,"dm":4,"month_days":8})", kst(2025, 2, 3, 0, 0),
       false},
      {"month_last must be JSON true", R"({"repeat":1,"month_last":1})", kst(2025, 2, 28, 0, 0),
       false},
      {"monthly ignores weekdays", R"({"repeat":1,"dm":1073741824,"weekdays":0})",
       kst(2025, 3, 31, 0, 0), true},
      // Daily.
      {"repeat 2 with weekdays 0", R"({"repeat":2,"weekdays":0})", kst(2025, 3, 2, 0, 0), true},
      {"repeat 3 with weekdays 0", R"({"repeat":3,"weekdays":0})", kst(2025, 3, 2, 0, 0), true},
      {"repeat 4 is weekly", R"({"repeat":4,"weekdays":0})", kst(2025, 3, 2, 0, 0), false},
      // Validity dates, both inclusive, compared as text.
      {"valid_from today", R"({"valid_from":"2025-03-05"})", kst(2025, 3, 5, 0, 0), true},
      {"valid_from tomorrow", R"({"valid_from":"2025-03-06"})", kst(2025, 3, 5, 0, 0), false},
      {"valid_to today", R"({"valid_to":"2025-03-05"})", kst(2025, 3, 5, 0, 0), true},
      {"valid_to yesterday", R"({"valid_to":"2025-03-04"})", kst(2025, 3, 5, 0, 0), false},
      {"empty limits", R"({"valid_from":"","valid_to":""})", kst(2025, 3, 5, 0, 0), true},
      {"limits that are no text", R"({"valid_from":20990101,"valid_to":false})",
       kst(2025, 3, 5, 0, 0), true},
      {"byte comparison: 2025-3-1 sorts after 2025-03-05", R"({"valid_from":"2025-3-1"})",
       kst(2025, 3, 5, 0, 0), false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(matchesBlock(typedBlock(c.block).rule, scheduleMinute(c.t)), c.due) << c.name;
  }
}

TEST(MatchesBlock, EnabledAndMinutes) {
  struct Case {
    const char* block;
    bool enabled;
    std::vector<int64_t> minutes;
  } cases[] = {
      {R"({})", true, {0}},
      {R"({"enabled":false})", false, {0}},
      {R"({"enabled":true,"disabled":1})", false, {0}},
      {R"({"enabled":0})", true, {0}},
      {R"({"disabled":true})", true, {0}},
      {R"({"disabled":"2"})", false, {0}},
      {R"({"disabled":0.5})", true, {0}},
      {R"({"start_hour":25,"extra_times":[0,1439,1440,-1,"600",null]})",
       true,
       {1500, 0, 1439, 600}},
      // An hour beyond any day: hour * 60 + minute wraps round in 64 bits
      // (and once came to a signed overflow).
      {R"({"start_hour":"9223372036854775807","start_min":5})", true, {-55}},
      {R"({"start_hour":"-9223372036854775808","start_min":-1})", true, {-1}},
      {R"({"start_hour":"307445734561825861"})", true, {44}},
  };
  for (const Case& c : cases) {
    ScheduleBlock block = typedBlock(c.block);
    EXPECT_EQ(block.rule.enabled, c.enabled) << c.block;
    // The start comes first, then the extra times in the order listed, unsorted. In the wrapping
    // cases 307445734561825861 * 60 is 44 more than 2^64, which leaves 44, and the largest hour *
    // 60 leaves -60, so 5 minutes more gives -55.
    EXPECT_EQ(blockMinutes(block.rule), c.minutes) << c.block;
  }
  // A daily block starts at any of its minutes whatever its day rules.
  BlockRule daily = typedBlock(R"({"start_hour":9,"extra_times":[660],"weekdays":0,
                                  "valid_to":"2000-01-01","repeat":1})")
                        .rule;
  // 2 March 2025 is a Sunday, long after valid_to, and the weekday mask is empty, so the regular
  // rule could not make this block due. Only its minutes count: 9:00 is 540 and 11:00 is the extra
  // 660.
  EXPECT_TRUE(dailyStartsAt(daily, scheduleMinute(kst(2025, 3, 2, 9, 0))));
  EXPECT_TRUE(dailyStartsAt(daily, scheduleMinute(kst(2025, 3, 2, 11, 0))));
  // 10:00 is minute 600, between the two starts but not one of them.
  EXPECT_FALSE(dailyStartsAt(daily, scheduleMinute(kst(2025, 3, 2, 10, 0))));
}

// An hour window includes its start and leaves out its end, so 9 to 12 covers 11:59 but not 12:00,
// and 22 to 2 covers nothing. A weekly rule without weekdays excludes no day, whereas a block
// without them runs every day. For nth, 24 March is the fourth Monday, (24 - 1) / 7 + 1 = 4 in
// whole numbers; nth 5 also takes a fourth one when it falls in the month's last seven days, as 24
// February does.
TEST(ScheduleExclusions, DatesRulesAndSkips) {
  struct Case {
    const char* name;
    const char* document;
    TimePoint t;
    bool excluded;
  } cases[] = {
      {"date 09-12 at 11:59", R"({"excluded_dates":[{"date":"2025-03-05","start_hour":9,
        "end_hour":12}]})",
       kst(2025, 3, 5, 11, 59), true},
      {"date 09-12 at 12:00", R"({"excluded_dates":[{"date":"2025-03-05","start_hour":9,
        "end_hour":12}]})",
       kst(2025, 3, 5, 12, 0), false},
      {"date 09-12 at 08:59", R"({"excluded_dates":[{"date":"2025-03-05","start_hour":9,
        "end_hour":12}]})",
       kst(2025, 3, 5, 8, 59), false},
      {"date without hours: all day", R"({"excluded_dates":[{"date":"2025-03-05"}]})",
       kst(2025, 3, 5, 23, 59), true},
      {"another date", R"({"excluded_dates":[{"date":"2025-03-04"}]})", kst(2025, 3, 5, 10, 0),
       false},
      {"window 22-2 never wraps", R"({"excluded_dates":[{"date":"2025-03-05","start_hour":22,
        "end_hour":2}]})",
       kst(2025, 3, 5, 23, 0), false},
      {"entries that are no objects", R"({"excluded_dates":["2025-03-05",null],
        "exclude_rules":[1]})",
       kst(2025, 3, 5, 10, 0), false},
      {"list that is no array", R"({"excluded_dates":{"date":"2025-03-05"}})",
       kst(2025, 3, 5, 10, 0), false},
      {"weekly Wednesday", R"({"exclude_rules":[{"kind":"weekly","weekdays":8}]})",
       kst(2025, 3, 5, 10, 0), true},
      {"weekly Sunday on Wednesday", R"({"exclude_rules":[{"kind":"weekly","weekdays":1}]})",
       kst(2025, 3, 5, 10, 0), false},
      {"weekly without weekdays", R"({"exclude_rules":[{"kind":"weekly"}]})",
       kst(2025, 3, 5, 10, 0), false},
      {"weekly outside its hours", R"({"exclude_rules":[{"kind":"weekly","weekdays":127,
        "start_hour":11}]})",
       kst(2025, 3, 5, 10, 0), false},
      {"unknown kind", R"({"exclude_rules":[{"kind":"daily","weekdays":127}]})",
       kst(2025, 3, 5, 10, 0), false},
      // The last Monday of March 2025 is the 31st (the fifth), of February
      // the 24th (the fourth).
      {"nth 5 on the fifth Monday", R"({"exclude_rules":[{"kind":"nth","nth":5,"weekday":1}]})",
       kst(2025, 3, 31, 10, 0), true},
      {"nth 5 on the fourth Monday that is the last",
       R"({"exclude_rules":[{"kind":"nth","nth":5,"weekday":1}]})", kst(2025, 2, 24, 10, 0), true},
      {"nth 5 on a fourth Monday that is not the last",
       R"({"exclude_rules":[{"kind":"nth","nth":5,"weekday":1}]})", kst(2025, 3, 24, 10, 0), false},
      {"nth 4 on the fourth Monday", R"({"exclude_rules":[{"kind":"nth","nth":4,"weekday":1}]})",
       kst(2025, 3, 24, 10, 0), true},
      {"nth 3 on the fourth Monday", R"({"exclude_rules":[{"kind":"nth","nth":3,"weekday":1}]})",
       kst(2025, 3, 24, 10, 0), false},
      {"nth 1 on a Tuesday", R"({"exclude_rules":[{"kind":"nth","nth":1,"weekday":1}]})",
       kst(2025, 3, 4, 10, 0), false},
      {"nth without weekday", R"({"exclude_rules":[{"kind":"nth","nth":1}]})",
       kst(2025, 3, 3, 10, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isExcluded(typedDoc(c.document), scheduleMinute(c.t)), c.excluded) << c.name;
  }

  // 510 is 08:30. The second entry has no minute and the third is no object.
  ScheduleDocument skips = typedDoc(R"({"skip_runs":[{"date":"2025-03-05","minute":510},
                                           {"date":"2025-03-06"}, "x"]})");
  EXPECT_TRUE(isSkipped(skips, 0, scheduleMinute(kst(2025, 3, 5, 8, 30))));
  // The entry names no block, so it skips block 7 as well as block 0.
  EXPECT_TRUE(isSkipped(skips, 7, scheduleMinute(kst(2025, 3, 5, 8, 30))));
  EXPECT_FALSE(isSkipped(skips, 0, scheduleMinute(kst(2025, 3, 5, 8, 31))));
  // The date matches, but an entry without a minute skips nothing; it does not stand for the whole
  // day.
  EXPECT_FALSE(isSkipped(skips, 0, scheduleMinute(kst(2025, 3, 6, 8, 30))));
  EXPECT_FALSE(isSkipped(skips, 0, scheduleMinute(kst(2025, 3, 4, 8, 30))));
}

// Several entries share one date to show which is chosen: schedule_id 0 is passed over, and 7 wins
// over 8 because it comes first. The blocks mix the chosen programme with a disabled block,
// another programme's block, an entry that is no object and a block of no programme, none of which
// may widen the span.
TEST(DailyProgramme, TodayAndSpan) {
  ScheduleDocument d = typedDoc(R"({"daily_dates":[
      {"date":"2025-03-05","schedule_id":0,"base_before":true},
      {"date":"2025-03-05","schedule_id":7,"base_after":true,"base_before":1},
      {"date":"2025-03-05","schedule_id":8,"base_before":true}],
    "blocks":[
      {"daily_id":7,"start_hour":11},
      {"daily_id":7,"start_hour":9,"extra_times":[1500,630]},
      {"daily_id":7,"start_hour":6,"enabled":false},
      {"daily_id":8,"start_hour":5},
      "x",
      {"start_hour":1}]})");
  DailyApply today = todayDailyApply(d, scheduleMinute(kst(2025, 3, 5, 10, 0)));
  EXPECT_TRUE(today.applies);
  EXPECT_EQ(today.id, 7);
  // The chosen entry has base_before as 1, which is not JSON true. The true values in the entries
  // around it must not carry over.
  EXPECT_FALSE(today.baseBefore);
  EXPECT_TRUE(today.baseAfter);
  // The next day has no entry, so no programme applies.
  EXPECT_FALSE(todayDailyApply(d, scheduleMinute(kst(2025, 3, 6, 10, 0))).applies);

  const std::vector<ScheduleBlock>& blocks = d.blocks;
  // The enabled blocks of programme 7 start at 660, 540 and 630. The extra time 1500 is beyond the
  // day and is dropped, and the 6:00 block is disabled, which leaves 540 to 660.
  DailySpan span = dailySpan(blocks, 7);
  EXPECT_TRUE(span.present);
  EXPECT_EQ(span.first, 540);
  EXPECT_EQ(span.last, 660);
  DailySpan none = dailySpan(blocks, 9);
  EXPECT_FALSE(none.present);
  // With no start found the limits stay an empty range, first above last, so no minute of the day
  // lies between them.
  EXPECT_EQ(none.first, 1440);
  EXPECT_EQ(none.last, -1);
  // A start before midnight only: no minute of the day is 0 or more.
  ScheduleDocument negative = typedDoc(R"({"blocks":[{"daily_id":3,"start_hour":-1}]})");
  // Hour -1 gives minute -60, so the programme has a block but still no span.
  EXPECT_FALSE(dailySpan(negative.blocks, 3).present);
}

}  // namespace
}  // namespace bv
