/*
 * Checks what the schedule holder accepts, stores and loads, comparing its document in memory with
 * the file on disk. Validation and number reading are tested as plain functions; the other tests
 * go through the fixture's agent and runner. A save that fails at parsing, at validation or at the
 * rename must leave the previous document in use. Loading is laxer: it asks only for a JSON
 * object, so evaluation has to cope with members that Save would refuse.
 */
#include <string>
#include <vector>

#include "base/fs.h"
#include "gtest/gtest.h"
#include "schedule/schedule_fixture.h"

namespace bv {
namespace {

using stest::doc;
using ScheduleDocumentTest = stest::ScheduleTest;

// Messages are compared whole, indices included, so rewording one breaks this test. The cases also
// fix how a type is read: 0, "0" and "TTS" all mean tts, 3.7 truncates to 3 and passes as a chime,
// and a missing or unknown name becomes -1. A tts_track that is present wins over track even when
// it is 0, so track 5 does not rescue it.
TEST(ScheduleValidation, MessagesAndIndices) {
  struct Case {
    const char* document;
    const char* message;  // "" = valid
  } cases[] = {
      {R"({})", "blocks must be an array"},
      {R"(null)", "blocks must be an array"},
      {R"({"blocks":{}})", "blocks must be an array"},
      {R"({"blocks":[]})", ""},
      {R"({"blocks":[1]})", "blocks[0] must be an object"},
      {R"({"blocks":[{"items":[1]}]})", "blocks[0].items[0] must be an object"},
      {R"({"blocks":[{"items":{"type":"x"}}]})", ""},
      {R"({"blocks":[{"items":[{"type":"TTS","tts_track":5}]}]})", ""},
      {R"({"blocks":[{"items":[{"type":"tts","track":5,"tts_track":0}]}]})",
       "blocks[0].items[0]: TTS track must be 1..100"},
      {R"({"blocks":[{"items":[{"type":0,"track":100}]}]})", ""},
      {R"({"blocks":[{"items":[{"type":"0","track":101}]}]})",
       "blocks[0].items[0]: TTS track must be 1..100"},
      {R"({"blocks":[{"items":[{"type":"tts"}]}]})",
       "blocks[0].items[0]: TTS track must be 1..100"},
      {R"({"blocks":[{"items":[{}]}]})", "blocks[0].items[0]: unsupported item type -1"},
      {R"({"blocks":[{"items":[{"type":1}]}]})", "blocks[0].items[0]: unsupported item type 1"},
      {R"({"blocks":[{"items":[{"type":"speech"}]}]})",
       "blocks[0].items[0]: unsupported item type -1"},
      {R"({"blocks":[{"items":[{"type":3.7}]}]})", ""},
      {R"({"blocks":[{"items":[{"type":"command"}]}]})",
       "blocks[0].items[0]: physical control item type 2 is not supported on PC agents"},
      {R"({"blocks":[{"items":[{"type":2}]}]})",
       "blocks[0].items[0]: physical control item type 2 is not supported on PC agents"},
      {R"({"blocks":[{"items":[{"type":"chime"}]}]})", ""},
      {R"({"blocks":[{"items":[{"type":"3"}]}]})", ""},
      {R"({"blocks":[{"again_track":-1}]})", "blocks[0]: again_track must be 0..100"},
      {R"({"blocks":[{"again_track":101}]})", "blocks[0]: again_track must be 0..100"},
      {R"({"blocks":[{"again_track":0},{"again_track":100}]})", ""},
      {R"({"blocks":[{"items":[{"type":"chime"}]},{"items":[{"type":"tts","track":2},{}]}]})",
       "blocks[1].items[1]: unsupported item type -1"},
      // The first failure wins: an item before the block's again_track.
      {R"({"blocks":[{"again_track":500,"items":[{"type":9}]}]})",
       "blocks[0].items[0]: unsupported item type 9"},
  };
  for (const auto& c : cases) {
    json::Value d = doc(c.document);
    // A null document is validated as an empty object, which is refused for its missing blocks.
    if (d.isNull()) d = json::Value::object();
    Error err = validateSchedule(d);
    EXPECT_EQ(err ? err.message() : "", c.message) << c.document;
  }
}

// The same text can read differently by how it was parsed. As a float64, 7.9 truncates to 7 and
// 1e2 is 100; kept as decimal text, neither is a plain integer, so both give the fallback -1.
// Quoted numbers read alike both ways.
TEST(ScheduleIntNumber, StoredFloatsTruncateBodyDecimalsFallBack) {
  struct Case {
    const char* text;
    int64_t stored;  // numbers as float64, as the store holds them
    int64_t body;    // numbers with their decimal text, as a request body holds them
  } cases[] = {
      {"7.9", 7, -1},     {"-7.9", -7, -1}, {"7", 7, 7},         {"1e2", 100, -1},
      {"\"12\"", 12, 12}, {"\"+3\"", 3, 3}, {"\"1.5\"", -1, -1}, {"true", -1, -1},
      {"null", -1, -1},   {"[1]", -1, -1},  {"{}", -1, -1},
  };
  for (const auto& c : cases) {
    auto [stored, err] = json::parse(c.text);
    ASSERT_FALSE(err) << c.text;
    auto [body, bodyErr] = json::parse(c.text, {.numbersAsText = true});
    ASSERT_FALSE(bodyErr) << c.text;
    EXPECT_EQ(json::intNumber(&stored, -1), c.stored) << c.text;
    EXPECT_EQ(json::intNumber(&body, -1), c.body) << c.text;
  }
  // A null pointer, as a lookup of a missing member gives, returns the fallback.
  EXPECT_EQ(json::intNumber(nullptr, 42), 42);
}

TEST_F(ScheduleDocumentTest, SaveStoresSortedEscapedWithoutMacOrLineFeed) {
  // The members are deliberately out of order and a mac is given, so that sorting and the emptied
  // mac both show in the stored text. The hour 7.9 must survive unrounded: truncation belongs to
  // reading a number, not to storing it.
  store(R"({"mac":"AA:BB","enable":true,"note":"<a&b>","blocks":[{"name":"x","start_hour":7.9,
            "items":[{"type":"tts","track":3}]}],"zeta":[1,2.5]})");
  auto [text, err] = fs::readFile(schedulePath());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(text, R"({"blocks":[{"items":[{"track":3,"type":"tts"}],"name":"x","start_hour":7.9}],)"
                  R"("enable":true,"mac":"","note":"\u003ca\u0026b\u003e","zeta":[1,2.5]})");
  // The rename has taken the temporary file away.
  EXPECT_FALSE(fs::lexists(schedulePath() + ".tmp").value());
  // The document in memory is the stored one.
  EXPECT_EQ(json::encode(runner->document()), text);
  // A new holder loads it back as it was.
  ScheduleRunner again(app.settings(), app.board(), app.clock(), defaultScheduleDocument());
  ASSERT_FALSE(again.load());
  EXPECT_EQ(json::encode(again.document()), text);
}

TEST_F(ScheduleDocumentTest, RefusedDocumentsChangeNothing) {
  store(R"({"blocks":[{"name":"first"}]})");
  // The text on disk is also what the document in memory encodes to, so one string serves for both
  // comparisons below.
  auto [before, err] = fs::readFile(schedulePath());
  ASSERT_FALSE(err);
  const char* refused[] = {
      R"({"blocks":[{"items":[]},{"items":[{"type":1}]}]})",
      R"({"blocks":{}})",
      R"([1,2])",
      R"("text")",
      R"({"blocks":[] )",
      R"({"blocks":[]} {})",
  };
  // The refusals come from different stages: an unsupported item in the second block, blocks that
  // are no array, a top level that is no object, a missing brace, and a second value after a
  // complete one. Both copies are checked after each text, so a leak is pinned to the text that
  // caused it.
  for (const char* text : refused) {
    EXPECT_TRUE(runner->Save(text)) << text;
    EXPECT_EQ(fs::readFile(schedulePath()).value(), before) << text;
    EXPECT_EQ(json::encode(runner->document()), before) << text;
  }
}

TEST_F(ScheduleDocumentTest, SaveFailingToWriteKeepsTheDocument) {
  // The file's place is taken by a folder: the rename fails.
  ASSERT_FALSE(fs::mkdirAll(schedulePath()));
  // A copy taken before the save, to compare with afterwards.
  json::Value before = runner->document();
  // The document is valid, so only the write can fail. Memory must not move on to a document that
  // never reached the disk.
  EXPECT_TRUE(runner->Save(R"({"blocks":[]})"));
  EXPECT_EQ(runner->document(), before);
}

TEST_F(ScheduleDocumentTest, LoadKeepsTheDocumentUnlessTheFileIsAnObject) {
  json::Value initial = runner->document();
  // No file: no error, nothing changes.
  EXPECT_FALSE(runner->load());
  EXPECT_EQ(runner->document(), initial);
  struct Case {
    const char* content;
    const char* error;  // "" = loaded
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"blocks\":[", "unexpected end of JSON input"},
      {"null", "json: the stored schedule must be an object, not null"},
      {"[]", "json: the stored schedule must be an object, not an array"},
      // Not validated on loading.
      {R"({"blocks":7,"x":1})", ""},
  };
  // The order matters: the one content that loads comes last, because it replaces the document
  // that the failing cases are compared with.
  for (const auto& c : cases) {
    ASSERT_FALSE(fs::writeFile(schedulePath(), c.content));
    Error err = runner->load();
    EXPECT_EQ(err ? err.message() : "", c.error) << c.content;
    if (*c.error != '\0') {
      EXPECT_EQ(runner->document(), initial) << c.content;
    } else {
      // The content is already sorted and without spaces, so encoding gives back the same bytes.
      // Loading adds no mac, unlike Save.
      EXPECT_EQ(json::encode(runner->document()), c.content);
    }
  }
}

// A document is read once, leniently: what validation refuses still reads
// when the store holds it (written by an older agent), and members of the
// wrong kind read as their defaults in the minute's evaluation.
TEST_F(ScheduleDocumentTest, RefusedOrMalformedMembersStillEvaluateWhenLoaded) {
  // In the third case 08:30 is minute 510, the very minute skip_runs names, yet the block is still
  // due: skip_runs is an object there, not an array, and so counts for nothing. The malformed
  // exclusions are passed over in the same way.
  struct Case {
    const char* document;
    const char* refusal;      // Save's error; "" = valid
    std::vector<size_t> due;  // at 08:30 on 2025-03-05, loaded from the store
  } cases[] = {
      {R"({"enable":true,"blocks":[{"start_hour":8,"start_min":30,"items":[{"type":"command"}]}]})",
       "blocks[0].items[0]: physical control item type 2 is not supported on PC agents",
       {0}},
      {R"({"enable":true,"blocks":[{"start_hour":8,"start_min":30,"again_track":101},
          {"start_hour":8,"start_min":30,"items":[5]}]})",
       "blocks[0]: again_track must be 0..100",
       {0, 1}},
      {R"({"enable":true,"blocks":[{"start_hour":8,"start_min":30,"weekdays":"x",
          "extra_times":"600","extra_weekdays":7,"valid_from":5,"disabled":null,"repeat":[1],
          "items":{"type":9},"again_track":"x"}],
          "excluded_dates":[{"date":20250305},"2025-03-05"],"exclude_rules":[{"kind":7},
          {"weekdays":8}],"skip_runs":{"date":"2025-03-05","minute":510},
          "daily_dates":[{"date":"2025-03-05","schedule_id":"x"},{"date":null,"schedule_id":1}]})",
       "",
       {0}},
      {R"({"enable":true,"blocks":{"0":{"start_hour":8,"start_min":30}}})",
       "blocks must be an array",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    Error err = runner->Save(c.document);
    EXPECT_EQ(err ? err.message() : "", c.refusal);
    // Puts the document in the store whatever Save said, since this path skips validation.
    storeFile(c.document);
    runner->runDue(stest::kst(2025, 3, 5, 8, 30));
    std::vector<size_t> got;
    // Taking the queue also empties it, so the next case, which runs the same minute on the same
    // runner, sees only its own blocks.
    for (const stest::Queued& q : takeQueued()) got.push_back(q.index);
    EXPECT_EQ(got, c.due);
  }
}

TEST_F(ScheduleDocumentTest, ALeftOverTemporaryFileDoesNotDisturbLoadingOrSaving) {
  // What a crash between the temporary write and the rename leaves: the
  // previous document in place and a partial new one beside it; or, from
  // some other mishap, anything at all, longer than the next document too.
  const std::string tmp = schedulePath() + ".tmp";
  // The exact stored form of the document saved below, with the empty mac that Save adds. The last
  // leftover begins with this text and goes on, so a save that failed to cut the old file short
  // would leave a tail behind.
  const std::string next = R"({"blocks":[{"name":"next"}],"mac":""})";
  const std::string leftovers[] = {
      R"({"blocks":[{"name":"ne)",
      "",
      std::string(4096, '\0'),
      next + R"({"blocks":[{"name":"a longer document than the next one"}]})",
  };
  for (const std::string& leftover : leftovers) {
    SCOPED_TRACE(testing::Message() << "a leftover of " << leftover.size() << " bytes");
    // Each round ends with the next document stored, so the previous one has to be put back first.
    store(R"({"blocks":[{"name":"previous"}]})");
    std::string previous = fs::readFile(schedulePath()).value();
    // Written after the store above, whose own save uses the same temporary name and would have
    // renamed it away.
    ASSERT_FALSE(fs::writeFile(tmp, leftover));
    ScheduleRunner restarted(app.settings(), app.board(), app.clock(), defaultScheduleDocument());
    ASSERT_FALSE(restarted.load());
    EXPECT_EQ(json::encode(restarted.document()), previous);
    // The next save writes over the leftover, whatever its length.
    ASSERT_FALSE(restarted.Save(R"({"blocks":[{"name":"next"}]})"));
    EXPECT_EQ(fs::readFile(schedulePath()).value(), next);
    EXPECT_EQ(json::encode(restarted.document()), next);
    EXPECT_FALSE(fs::lexists(tmp).value());
  }
}

}  // namespace
}  // namespace bv
