/*
 * Posts JSON to the PC routes for volumes, the active switch and the update window, and checks the
 * exact reply and what was kept. The cases of a table run in order against one agent, so an
 * accepted request sets the state that later refusals must leave alone. After each request the
 * tests read the configuration file again, and where memory and the audio engine hold the value
 * too, they compare those as well. Moving a row can therefore change what the rows after it should
 * expect.
 */
#include "api/pc_api.h"

#include "api/voice_fixture.h"
#include "config/config.h"

namespace bv {
namespace {

using namespace vtest;

using PcApiTest = VoiceAgentTest;

// Filled by position, both in the case tables and in volumesOf, so the order of the members
// matters: tts, music, duck.
struct Volumes {
  int tts, music, duck;
};

// The volumes in force: stored, in memory and in the engine alike.
Volumes volumesOf(TestAgent& app, const std::string& configPath) {
  // The values in memory are the reference for the file and the engine. They are also what is
  // returned, so a caller that compares the result with its expected numbers covers the three
  // places at once.
  Config mem = app.settings().config();
  auto [stored, err] = loadConfig(configPath);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one.
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(stored.ttsVolume, mem.ttsVolume);
  EXPECT_EQ(stored.musicVolume, mem.musicVolume);
  EXPECT_EQ(stored.duckVolume, mem.duckVolume);
  auto engine = app.audio().volumes();
  EXPECT_EQ(engine.tts, mem.ttsVolume);
  EXPECT_EQ(engine.music, mem.musicVolume);
  EXPECT_EQ(engine.duck, mem.duckVolume);
  return {mem.ttsVolume, mem.musicVolume, mem.duckVolume};
}

// A sent 0 is a valid volume, while an absent or null member is refused, so the handler has to
// know whether a member was there and not just its number. The limits differ as well: 255 is
// accepted for duck_vol and 256 is not, while the other two stop at 100.
TEST_F(PcApiTest, VolumesNeedAllThreeAndToldApartFromZero) {
  auto app = build(false);
  const std::string required = "tts_vol, mp3_vol, and duck_vol are required\n";
  const std::string range = "tts_vol and mp3_vol must be 0..100; duck_vol must be 0..255\n";
  // The second row stores 100, 55 and 255. The rows after it are refused and expect the same three
  // numbers, which shows that no part of a refused request is applied.
  struct Case {
    std::string body;
    int status;
    std::string reply;
    Volumes after;
  } cases[] = {
      {R"({"tts_vol":0,"mp3_vol":0,"duck_vol":0})",
       200,
       R"({"duck_vol":0,"mp3_vol":0,"status":"ok","tts_vol":0})"
       "\n",
       {0, 0, 0}},
      {R"({"tts_vol":100,"mp3_vol":55,"duck_vol":255,"mac":"x"})",
       200,
       R"({"duck_vol":255,"mp3_vol":55,"status":"ok","tts_vol":100})"
       "\n",
       {100, 55, 255}},
      {R"({"tts_vol":10,"mp3_vol":20})", 400, required, {100, 55, 255}},
      {R"({"tts_vol":null,"mp3_vol":20,"duck_vol":30})", 400, required, {100, 55, 255}},
      {R"({"tts_vol":10,"mp3_vol":null,"duck_vol":30})", 400, required, {100, 55, 255}},
      {"{}", 400, required, {100, 55, 255}},
      {"null", 400, required, {100, 55, 255}},
      {R"({"tts_vol":10,"mp3_vol":20,"duck_vol":256})", 400, range, {100, 55, 255}},
      {R"({"tts_vol":-1,"mp3_vol":20,"duck_vol":30})", 400, range, {100, 55, 255}},
      {R"({"tts_vol":"10","mp3_vol":20,"duck_vol":30})",
       400,
       "invalid JSON: json: member \"tts_vol\" of the request must be an integer, not a string\n",
       {100, 55, 255}},
      {R"({"tts_vol":1.5,"mp3_vol":20,"duck_vol":30})",
       400,
       "invalid JSON: json: member \"tts_vol\" of the request must be an integer, not the "
       "number 1.5\n",
       {100, 55, 255}},
      {"", 400, "invalid JSON: EOF\n", {100, 55, 255}},
  };
  for (const auto& c : cases) {
    Served s = serve(app, "POST", "/api/v1/pc/volume", c.body);
    EXPECT_EQ(s.status, c.status) << c.body;
    EXPECT_EQ(s.body, c.reply) << c.body;
    Volumes v = volumesOf(app, path);
    EXPECT_EQ(v.tts, c.after.tts) << c.body;
    EXPECT_EQ(v.music, c.after.music) << c.body;
    EXPECT_EQ(v.duck, c.after.duck) << c.body;
  }
}

// Here an empty object means level 0, unlike the route for all three volumes, where an absent
// member is refused. A level of the wrong type gets the short "invalid JSON" without the decoder's
// explanation.
TEST_F(PcApiTest, MusicVolumeAloneLeavesTheOthers) {
  // Set before build so that the agent starts with them. The numbers 33 and 200 are then looked
  // for after each request.
  cfg.ttsVolume = 33;
  cfg.duckVolume = 200;
  auto app = build(false);
  struct Case {
    std::string body;
    int status;
    std::string reply;
    // Goes to 40, then to 0 by the empty object, and stays 0 through the refusals.
    int music;
  } cases[] = {
      {R"({"level":40})", 200,
       R"({"level":40,"status":"ok"})"
       "\n",
       40},
      {"{}", 200,
       R"({"level":0,"status":"ok"})"
       "\n",
       0},
      {R"({"level":101})", 400, "tts_vol and mp3_vol must be 0..100; duck_vol must be 0..255\n", 0},
      {R"({"level":"9"})", 400, "invalid JSON\n", 0},
      {"", 400, "invalid JSON\n", 0},
  };
  for (const auto& c : cases) {
    Served s = serve(app, "POST", "/api/v1/mp3/volume", c.body);
    EXPECT_EQ(s.status, c.status) << c.body;
    EXPECT_EQ(s.body, c.reply) << c.body;
    Volumes v = volumesOf(app, path);
    EXPECT_EQ(v.music, c.music) << c.body;
    EXPECT_EQ(v.tts, 33) << c.body;
    EXPECT_EQ(v.duck, 200) << c.body;
  }
}

// Strings, numbers, null and even an empty body get the same reply, with no separate JSON error.
// The null row appears once while inactive and once while active, so that a null taken for false
// would show.
TEST_F(PcApiTest, ActiveSwitchNeedsABoolean) {
  const std::string required = "active boolean is required\n";
  struct Case {
    std::string body;
    int status;
    std::string reply;
    bool activeAfter;
  } cases[] = {
      {"{}", 400, required, false},
      {R"({"active":null})", 400, required, false},
      {R"({"active":"true"})", 400, required, false},
      {R"({"active":1})", 400, required, false},
      {"", 400, required, false},
      {R"({"active":true})", 200,
       R"({"active":true,"status":"ok"})"
       "\n",
       true},
      {R"({"active":true})", 200,
       R"({"active":true,"status":"ok"})"
       "\n",
       true},
      {R"({"active":null})", 400, required, true},
      {R"({"active":false})", 200,
       R"({"active":false,"status":"ok"})"
       "\n",
       false},
  };
  auto app = build(false);
  for (const auto& c : cases) {
    Served s = serve(app, "POST", "/api/v1/pc/active", c.body);
    EXPECT_EQ(s.status, c.status) << c.body;
    EXPECT_EQ(s.body, c.reply) << c.body;
    // The switch has to agree in memory, in the engine and in the stored file after accepted and
    // refused requests alike.
    EXPECT_EQ(app.settings().isActive(), c.activeAfter) << c.body;
    EXPECT_EQ(app.audio().enabled(), c.activeAfter) << c.body;
    EXPECT_EQ(loadConfig(path).value().active, c.activeAfter) << c.body;
  }
  // The table switches on twice in a row and then off. The repeated request must not start the
  // output a second time.
  EXPECT_EQ(output.starts, 1);

  // Without a device number the agent cannot be switched on.
  cfg.deviceNumber.clear();
  // A second agent, built from the changed configuration. The request itself is valid, so the
  // refusal is a 500 rather than a 400.
  auto pending = build(false);
  Served s = serve(pending, "POST", "/api/v1/pc/active", R"({"active":true})");
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.body, "PC device number is pending; audio remains inactive\n");
  EXPECT_FALSE(pending.settings().isActive());
}

// Minutes count from midnight, so 1439 is 23:59 and 1440 is out of range. The start may be later
// than the end: 1380 to 60 runs from 23:00 to 01:00. Equal values are refused, and an empty object
// gets the range reply, not a JSON error.
TEST_F(PcApiTest, UpdateWindowIsValidatedAndStored) {
  auto app = build(false);
  const std::string range = "start_minute and end_minute must be distinct values from 0 to 1439\n";
  struct Case {
    std::string body;
    int status;
    std::string reply;
    int start, end;  // stored afterwards
  } cases[] = {
      {R"({"start_minute":0,"end_minute":1439})", 200,
       R"({"end_minute":1439,"start_minute":0,"status":"ok"})"
       "\n",
       0, 1439},
      {R"({"start_minute":1380,"end_minute":60,"mac":"m"})", 200,
       R"({"end_minute":60,"start_minute":1380,"status":"ok"})"
       "\n",
       1380, 60},
      {"{}", 400, range, 1380, 60},
      {R"({"end_minute":0})", 400, range, 1380, 60},
      {R"({"start_minute":1440,"end_minute":0})", 400, range, 1380, 60},
      {R"({"start_minute":-1,"end_minute":10})", 400, range, 1380, 60},
      {R"({"start_minute":"1","end_minute":10})", 400, "invalid JSON\n", 1380, 60},
      {"x", 400, "invalid JSON\n", 1380, 60},
  };
  for (const auto& c : cases) {
    Served s = serve(app, "POST", "/api/v1/pc/update-settings", c.body);
    EXPECT_EQ(s.status, c.status) << c.body;
    EXPECT_EQ(s.body, c.reply) << c.body;
    // Read from the file after each request, so a window that was accepted but not saved would
    // fail here.
    auto [stored, err] = loadConfig(path);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(stored.startMinute, c.start) << c.body;
    EXPECT_EQ(stored.endMinute, c.end) << c.body;
  }
}

}  // namespace
}  // namespace bv
