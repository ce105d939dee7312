// The demo schedules its announcement in the minute that
// sim_schedule_minute (tools/simulator-lib.sh) picks: far enough ahead for
// the schedule to reach the agent before the minute's first seconds, named
// in Korea time whatever the machine's time zone. Its instant broadcast's
// body comes from sim_instant_body: the files' exact bytes, in base64 the
// agent decodes. The demos and the end-to-end run read the agent's status
// one member at a time with sim_status_value.
#include <chrono>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {
namespace {

bvtest::ProcessResult scheduleMinute(const std::string& now) {
  std::vector<std::string> args = {"-c", ". \"$0\" && sim_schedule_minute \"$@\"",
                                   BV_SIMULATOR_LIB_SH};
  if (!now.empty()) args.push_back(now);
  // A machine zone far from Korea's, so that only UTC+9 gives the expected
  // times.
  return bvtest::run("/bin/bash", args, {"TZ=America/Los_Angeles"});
}

TEST(SimulatorDemo, ScheduleMinuteLeavesTimeBeforeTheMinute) {
  // 1704067200 is 2024-01-01 00:00:00 UTC, 09:00 in Korea.
  struct Case {
    const char* name;
    long long now;
    const char* want;
  } cases[] = {
      {"11 s before 14:32 KST", 1704067200 + 5 * 3600 + 31 * 60 + 49, "1704087120 14:32"},
      {"10 s before", 1704067200 + 5 * 3600 + 31 * 60 + 50, "1704087120 14:32"},
      {"9 s before: the minute after", 1704067200 + 5 * 3600 + 31 * 60 + 51, "1704087180 14:33"},
      {"on the minute: the next one", 1704067200 + 5 * 3600 + 32 * 60, "1704087180 14:33"},
      {"5 s before midnight KST", 1704067200 + 14 * 3600 + 59 * 60 + 55, "1704121260 00:01"},
      {"midnight KST", 1704067200 + 15 * 3600, "1704121260 00:01"},
  };
  for (const Case& c : cases) {
    bvtest::ProcessResult r = scheduleMinute(std::to_string(c.now));
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, std::string(c.want) + "\n") << c.name;
  }
  // Without an argument: the machine's clock.
  bvtest::ProcessResult r = scheduleMinute("");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  long long at = parseInt64(r.out.substr(0, r.out.find(' '))).value_or(0);
  EXPECT_EQ(at % 60, 0) << r.out;
  EXPECT_GE(at - now, 8) << r.out;
  EXPECT_LE(at - now, 70) << r.out;
}

bvtest::ProcessResult instantBody(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", ". \"$0\" && sim_instant_body \"$@\"", BV_SIMULATOR_LIB_SH};
  all.insert(all.end(), args.begin(), args.end());
  return bvtest::run("/bin/bash", all);
}

TEST(SimulatorDemo, InstantBodyCarriesTheFilesInBase64) {
  bvtest::TempDir dir;
  // 1,000 bytes would be wrapped onto lines by default; 2 bytes need
  // padding.
  std::string long1000(1000, '\0');
  for (size_t i = 0; i < long1000.size(); i++) long1000[i] = static_cast<char>(255 - i % 256);
  const std::string short2("\xfb\xff", 2);
  bvtest::writeAll(dir.file("long.mp3"), long1000);
  bvtest::writeAll(dir.file("short.mp3"), short2);

  struct Case {
    std::vector<std::string> args;
    const char* mac;  // nullptr: refused, nothing printed
    int times;
    int gap;
    std::vector<std::string> files;
  } cases[] = {
      {{"demo", "1", "0", dir.file("long.mp3")}, "demo", 1, 0, {long1000}},
      {{"00:11:22:aa:bb:cc", "2", "25", dir.file("short.mp3"), dir.file("long.mp3")},
       "00:11:22:aa:bb:cc",
       2,
       25,
       {short2, long1000}},
      // Ranges are the agent's to refuse.
      {{"demo", "9", "100", dir.file("short.mp3")}, "demo", 9, 100, {short2}},
      {{"demo", "1", "0", dir.file("missing.mp3")}, nullptr, 0, 0, {}},
      {{"demo", "1", "0", dir.file("short.mp3"), dir.file("missing.mp3")}, nullptr, 0, 0, {}},
      {{"demo", "1", "0"}, nullptr, 0, 0, {}},
      {{"de\"mo", "1", "0", dir.file("short.mp3")}, nullptr, 0, 0, {}},
      {{"", "1", "0", dir.file("short.mp3")}, nullptr, 0, 0, {}},
      {{"demo", "1.5", "0", dir.file("short.mp3")}, nullptr, 0, 0, {}},
      {{"demo", "01", "0", dir.file("short.mp3")}, nullptr, 0, 0, {}},
      {{"demo", "1", "-1", dir.file("short.mp3")}, nullptr, 0, 0, {}},
      {{"demo", "1", "", dir.file("short.mp3")}, nullptr, 0, 0, {}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += " [" + a + "]";
    SCOPED_TRACE(name);
    bvtest::ProcessResult r = instantBody(c.args);
    if (c.mac == nullptr) {
      EXPECT_NE(r.exitCode, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err, "");
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    auto [body, err] = json::parse(r.out);
    ASSERT_FALSE(err) << r.out;
    EXPECT_EQ(body.find("mac")->asString(), c.mac);
    EXPECT_EQ(json::encode(*body.find("times")), std::to_string(c.times));
    EXPECT_EQ(json::encode(*body.find("gap_ds")), std::to_string(c.gap));
    const json::Array& files = body.find("files")->asArray();
    ASSERT_EQ(files.size(), c.files.size());
    for (size_t i = 0; i < files.size(); i++) {
      // The exact text the agent's decoder takes: standard alphabet, padded.
      EXPECT_EQ(files[i].asString(), base64Encode(c.files[i])) << "file " << i;
      auto decoded = base64Decode(files[i].asString());
      ASSERT_FALSE(decoded.err) << "file " << i;
      EXPECT_EQ(decoded.value(), c.files[i]) << "file " << i;
    }
  }
}

// The member's value as the scripts compare it: a string without its
// quotes, a number, true or false; "" for a member the status lacks or a
// reply that is not a status.
TEST(SimulatorDemo, StatusValueReadsOneMemberOfTheStatus) {
  const std::string status =
      R"({"online":true,"version":"1.0.26","voice":false,"error":"","tts_vol":80,)"
      R"("error_text":"x","update_status":"up_to_date","wn2":null,"wn2_volume":0})";
  // Each member and its value, then a reply that is not a status.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"version", "1.0.26"}, {"tts_vol", "80"},   {"voice", "false"},
      {"online", "true"},    {"error", ""},       {"update_status", "up_to_date"},
      {"wn2", "null"},       {"wn2_volume", "0"}, {"vol", ""},
      {"missing", ""},
  };
  auto value = [](const std::string& reply, const std::string& member) {
    bvtest::ProcessResult r = bvtest::run(
        "/bin/bash",
        {"-c", ". \"$0\" && sim() { printf %s \"$REPLY_BODY\"; } && sim_status_value \"$1\"",
         BV_SIMULATOR_LIB_SH, member},
        {"REPLY_BODY=" + reply});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // As $(...) reads it, without the line's end.
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  for (const auto& [member, want] : members) EXPECT_EQ(value(status, member), want) << member;
  EXPECT_EQ(value("no agent is connected to the simulator\n", "version"), "");
}

}  // namespace
}  // namespace bv
