// Korea times for the schedule tests, and documents written as JSON text.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "gtest/gtest.h"
#include "schedule/schedule_document.h"

namespace bv::stest {

// The instant at which Korea shows y-mo-d h:mi:s.
inline TimePoint kst(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  sys_days date{year{y} / month{mo} / day{d}};
  return TimePoint(date) + hours(h) + minutes(mi) + seconds(s) - hours(9);
}

// A document as the store keeps one: numbers as float64.
inline json::Value doc(std::string_view text) {
  auto [v, err] = json::parse(text);
  EXPECT_FALSE(err) << err.message() << ": " << text;
  return v;
}

// The same read into typed form, as the holder reads a stored document.
inline ScheduleDocument typedDoc(std::string_view text) {
  return readSchedule(doc(text));
}
inline ScheduleBlock typedBlock(std::string_view text) {
  return readScheduleBlock(doc(text));
}
// The items of a block whose `items` member is the text.
inline std::vector<ScheduleItem> typedItems(std::string_view items) {
  json::Object block;
  block["items"] = doc(items);
  return readScheduleBlock(json::Value::object(std::move(block))).items;
}

}  // namespace bv::stest
