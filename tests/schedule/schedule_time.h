// Korea times for the schedule tests, and documents written as JSON text.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "gtest/gtest.h"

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

}  // namespace bv::stest
