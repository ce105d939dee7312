// The schedule document in typed form: read once, when a document is swapped
// in (posted or loaded), into the blocks with their timing rules, items and
// playback members, and the document-level lists that the minute evaluation
// reads. The document itself stays as it was posted beside its typed form,
// unknown members included.
//
// Reading is lenient: a member of the wrong kind reads as its default, so a
// stored document that no longer validates still evaluates. Validation is
// the same reading: it notes, block by block, the first thing that playback
// cannot do without.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace bv {

// The timing rule of one block: every minute's evaluation works on these
// numbers alone.
struct BlockRule {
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

// One item of a block, as playback reads it.
struct ScheduleItem {
  bool isObject = false;
  // The word "chime" in any case is 3, else `type` read as an integer (0
  // when absent or another word: "tts" and "command" read 0 here; validation
  // refuses "command").
  int64_t type = 0;
  int64_t track = 0;      // tts_track, else track
  std::string chimeFile;  // mp3_file, else file; "" for the first of the folder
};

// The repeated range of a block's items, present when any of its members is.
struct BlockLoop {
  int64_t from = -1;  // loop_from
  int64_t to = -1;    // loop_to
  int64_t times = 1;  // loop_times
  int64_t againTrack = 0;
};

struct ScheduleBlock {
  bool isObject = false;
  BlockRule rule;
  std::vector<ScheduleItem> items;  // none when `items` is no array
  int64_t afterPlay = 0;
  std::string bgFolder;
  int64_t bgVol = -1;
  int64_t duckMode = -1;
  int64_t wn2Vol = -1;
  std::string wn2Folder;
  // Present when the member is (whatever its value): the member read as an
  // integer, -1 when it is none.
  std::optional<int64_t> bgStopHour;
  std::optional<int64_t> bgStopMin;
  std::optional<int64_t> gapDS;
  std::optional<int64_t> gapSeconds;
  std::optional<BlockLoop> loop;
  // What validation refuses in this block, the text that follows
  // "blocks[i]" in its message; "" when it is valid.
  std::string refusal;
};

// An `excluded_dates` entry (only those with a date text are kept).
struct ExcludedDate {
  std::string date;
  int64_t startHour = 0;
  int64_t endHour = 24;
};

// An `exclude_rules` entry (only the kinds "weekly" and "nth" are kept).
struct ExcludeRule {
  enum class Kind { kWeekly, kNth };
  Kind kind = Kind::kWeekly;
  int64_t startHour = 0;
  int64_t endHour = 24;
  int64_t weekdays = 0;  // weekly
  int64_t weekday = -1;  // nth
  int64_t nth = 0;
};

// A `skip_runs` entry (only those with a date text are kept).
struct SkipRun {
  std::string date;
  int64_t minute = -1;
};

// A `daily_dates` entry (only those with a date text and a schedule_id above
// 0 are kept).
struct DailyDate {
  std::string date;
  int64_t scheduleID = 0;
  bool baseBefore = false;
  bool baseAfter = false;
};

struct ScheduleDocument {
  json::Value source;  // the document as posted or stored
  bool enable = false;
  bool hasBlockList = false;  // `blocks` is an array
  std::vector<ScheduleBlock> blocks;
  std::vector<ExcludedDate> excludedDates;
  std::vector<ExcludeRule> excludeRules;
  std::vector<SkipRun> skipRuns;
  std::vector<DailyDate> dailyDates;
  int64_t broadcastGapSeconds = 0;
};

ScheduleDocument readSchedule(json::Value document);
ScheduleBlock readScheduleBlock(const json::Value& block);

// The first failure of a read document: "blocks must be an array", or the
// first block's refusal, naming the block and item by index from 0.
Error scheduleError(const ScheduleDocument& document);
// A block's refusal as the block at `index` of a document.
Error blockError(const ScheduleBlock& block, size_t index);

// Checks what playback cannot do without: `blocks` an array of objects whose
// items are objects of a supported type (voice tracks 1..100, chimes) and
// whose `again_track` is 0..100.
Error validateSchedule(const json::Value& document);
// One block alone: its errors name it block 0.
Error validateScheduleBlock(const json::Value& block);

}  // namespace bv
