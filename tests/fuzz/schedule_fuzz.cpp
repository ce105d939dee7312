// Schedule documents as the server posts them, stored and then evaluated at
// Korea-time minutes taken from the input: an invalid document is an error
// and changes nothing, a stored one reads back whole, and a block is handed
// on only in a minute and on a day its members name (checked against a
// plain reading of the document).
// max_len: 8192
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "fuzz_agent.h"
#include "fuzz_support.h"
#include "schedule/schedule.h"
#include "schedule/schedule_match.h"
#include "support/agent_parts.h"

namespace {

using bv::json::Value;

// The Korea-time calendar of an instant, worked out on its own (UTC+9, no
// daylight saving).
struct Civil {
  std::string date;
  int minuteOfDay = 0;
  int monthDay = 0;
  int weekday = 0;
  bool lastDayOfMonth = false;
};

std::string dateText(const std::chrono::year_month_day& d) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return text;
}

Civil civil(bv::TimePoint t) {
  using namespace std::chrono;
  auto local = floor<minutes>(t) + hours(9);
  auto day = floor<days>(local);
  year_month_day d{day};
  Civil c;
  c.date = dateText(d);
  c.minuteOfDay = static_cast<int>((local - day).count());
  c.monthDay = static_cast<int>(static_cast<unsigned>(d.day()));
  c.weekday = static_cast<int>(weekday{day}.c_encoding());
  c.lastDayOfMonth = year_month_day{day + days(1)}.month() != d.month();
  return c;
}

int64_t intOf(const Value& object, std::string_view key, int64_t def) {
  return bv::json::intNumber(object.find(key), def);
}

bool isTrue(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v != nullptr && v->isBool() && v->asBool();
}

bool bit(int64_t mask, int64_t n) {
  return n >= 0 && n < 63 && ((mask >> n) & 1) != 0;
}

// Whether the block names this minute (and, for a regular block, this day).
bool namesMinute(const Value& block, const Civil& c, bool daily) {
  int64_t repeat = intOf(block, "repeat", 0);
  int64_t weekdays = intOf(block, "weekdays", 127);
  int64_t monthDays = intOf(block, "month_days", intOf(block, "dm", 0));
  auto dayOK = [&](int64_t mask) {
    if (daily) return true;
    if (repeat == 1)
      return bit(monthDays, c.monthDay - 1) || (isTrue(block, "month_last") && c.lastDayOfMonth);
    if (repeat == 2 || repeat == 3) return true;
    return bit(mask, c.weekday);
  };
  if (!daily) {
    const Value* from = block.find("valid_from");
    const Value* to = block.find("valid_to");
    if (from != nullptr && from->isString() && !from->asString().empty() &&
        c.date < from->asString())
      return false;
    if (to != nullptr && to->isString() && !to->asString().empty() && c.date > to->asString())
      return false;
  }
  // 64-bit arithmetic that wraps, as the server's own.
  uint64_t main = static_cast<uint64_t>(intOf(block, "start_hour", 0)) * 60 +
                  static_cast<uint64_t>(intOf(block, "start_min", 0));
  if (static_cast<int64_t>(main) == c.minuteOfDay && dayOK(weekdays)) return true;
  const Value* extra = block.find("extra_times");
  const Value* masks = block.find("extra_weekdays");
  if (extra == nullptr || !extra->isArray()) return false;
  for (size_t j = 0; j < extra->asArray().size(); j++) {
    int64_t mask = weekdays;
    if (masks != nullptr && masks->isArray() && j < masks->asArray().size()) {
      mask = bv::json::intNumber(&masks->asArray()[j], weekdays);
    }
    if (bv::json::intNumber(&extra->asArray()[j], -1) == c.minuteOfDay && dayOK(mask)) return true;
  }
  return false;
}

bool enabled(const Value& block) {
  const Value* e = block.find("enabled");
  return !(e != nullptr && e->isBool() && !e->asBool()) && intOf(block, "disabled", 0) == 0;
}

// Today's daily programme: the first entry of today with an id above 0.
int64_t dailyToday(const Value& document, const Civil& c) {
  const Value* dates = document.find("daily_dates");
  if (dates == nullptr || !dates->isArray()) return 0;
  for (const Value& entry : dates->asArray()) {
    const Value* date = entry.find("date");
    if (date == nullptr || !date->isString() || date->asString() != c.date) continue;
    int64_t id = intOf(entry, "schedule_id", 0);
    if (id > 0) return id;
  }
  return 0;
}

// Minutes from 2024-01-01 00:00 Korea time, over four years.
bv::TimePoint minuteAt(uint32_t n) {
  using namespace std::chrono;
  constexpr int64_t kSpan = int64_t{1461} * 1440;
  sys_days start{year{2024} / January / day{1}};
  return bv::TimePoint(start) - hours(9) + minutes(int64_t{n} % kSpan) + seconds(n % 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t count = 1 + data[0] % 4;
  if (size < 1 + 4 * count) return 0;
  std::vector<bv::TimePoint> times;
  for (size_t k = 0; k < count; k++) {
    const uint8_t* p = data + 1 + 4 * k;
    times.push_back(minuteAt(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                             uint32_t{p[3]} << 24));
  }
  std::string_view text = bvfuzz::bytesOf(data + 1 + 4 * count, size - 1 - 4 * count);

  bvtest::TestAgent& app = bvfuzz::scratchAgent();
  bv::ScheduleRunner runner(app.settings(), app.board(), app.clock(),
                            bv::defaultScheduleDocument());
  std::vector<std::pair<size_t, std::string>> queued;
  runner.setQueueBlock([&queued](const bv::ScheduleBlock&, size_t index, bv::TimePoint t) {
    queued.emplace_back(index, bv::scheduleMinute(t).stamp);
    return bv::Error();
  });

  auto [parsed, parseErr] = bv::json::parse(text);
  // null stands for an empty object, which has no blocks.
  if (!parseErr && parsed.isNull()) parsed = Value::object();
  bool refused = parseErr || !parsed.isObject() || bv::validateSchedule(parsed);
  bv::Error saveErr = runner.Save(text);
  BV_FUZZ_CHECK(static_cast<bool>(saveErr) == refused);
  if (saveErr) {
    BV_FUZZ_CHECK(runner.document() == bv::defaultScheduleDocument());
    return 0;
  }
  Value document = runner.document();
  BV_FUZZ_CHECK(document.isObject());
  const Value* mac = document.find("mac");
  BV_FUZZ_CHECK(mac != nullptr && mac->isString() && mac->asString().empty());
  for (const auto& [key, value] : parsed.asObject()) {
    if (key != "mac") BV_FUZZ_CHECK(document.find(key) && *document.find(key) == value);
  }
  BV_FUZZ_CHECK(document.asObject().size() == parsed.asObject().size() + !parsed.find("mac"));
  // The stored file reads back as the document in memory.
  bv::ScheduleRunner reader(app.settings(), app.board(), app.clock(),
                            bv::defaultScheduleDocument());
  BV_FUZZ_CHECK(!reader.load());
  BV_FUZZ_CHECK(reader.document() == document);

  const Value* list = document.find("blocks");
  // The typed form the runner evaluates is of the document it holds.
  std::shared_ptr<const bv::ScheduleDocument> typed = runner.typed();
  BV_FUZZ_CHECK(typed->source == document && typed->blocks.size() == list->asArray().size());
  const bv::json::Array& blocks = list->asArray();
  for (bv::TimePoint t : times) {
    queued.clear();
    runner.runDue(t);
    Civil c = civil(t);
    bv::ScheduleMinute m = bv::scheduleMinute(t);
    BV_FUZZ_CHECK(m.date == c.date && m.minuteOfDay == c.minuteOfDay && m.weekday == c.weekday &&
                  m.monthDay == c.monthDay && m.lastDayOfMonth == c.lastDayOfMonth);
    bool open = isTrue(document, "enable") && !bv::isExcluded(*typed, m);
    int64_t daily = dailyToday(document, c);
    size_t last = 0;
    for (size_t k = 0; k < queued.size(); k++) {
      auto [index, stamp] = queued[k];
      BV_FUZZ_CHECK(open && index < blocks.size() && stamp == m.stamp);
      BV_FUZZ_CHECK(k == 0 || index > last);  // in document order, each once
      last = index;
      const Value& block = blocks[index];
      BV_FUZZ_CHECK(block.isObject() && enabled(block));
      BV_FUZZ_CHECK(!bv::isSkipped(*typed, index, m));
      int64_t id = intOf(block, "daily_id", 0);
      BV_FUZZ_CHECK(id <= 0 || id == daily);
      BV_FUZZ_CHECK(namesMinute(block, c, id > 0));
    }
    // Without a daily programme today, every regular block that names the
    // minute is handed on.
    if (open && daily == 0 && !bv::isSkipped(*typed, 0, m)) {
      size_t expected = 0;
      for (const Value& block : blocks) {
        if (block.isObject() && enabled(block) && intOf(block, "daily_id", 0) <= 0 &&
            namesMinute(block, c, false)) {
          expected++;
        }
      }
      BV_FUZZ_CHECK(queued.size() == expected);
    }
  }
  return 0;
}
