/*
 * Builds small media trees on the disk and drives the sd routes over them: the index, the folder
 * listings, the music player, the white-noise player WN2 and their volumes. Replies are compared
 * as exact text where the format matters and by member elsewhere. Player tests follow a request
 * through to the status routes and, in places, to the sound pulled from the output or to the
 * board's status record. Many steps rely on what earlier requests left playing, so their order is
 * part of the test.
 */
#include "api/sd_api.h"

#include <filesystem>
#include <iostream>

#include "api/control_api.h"
#include "api/voice_fixture.h"
#include "audio/decode_support.h"
#include "base/json.h"
#include "base/localtime.h"
#include "config/config.h"
#include "support/fake_clock.h"
#include "support/platform.h"

namespace bv {
namespace {

using namespace vtest;
using namespace std::chrono;
namespace stdfs = std::filesystem;

// The json member is filled only for replies sent as application/json. For plain error text it
// keeps its default value, and the lookups below then find nothing.
struct Reply {
  int status = 0;
  std::string body;
  json::Value json;
};

class MediaTest : public VoiceAgentTest {
 protected:
  // An empty argument gives the media folder itself, without a slash at the end.
  std::string media(const std::string& rel = "") const {
    return rel.empty() ? dir.file("data/media") : dir.file("data/media/" + rel);
  }

  // Makes the parent folders first, so a test can name a file in a folder that does not exist yet.
  void put(const std::string& rel, const std::string& bytes) {
    stdfs::create_directories(stdfs::path(media(rel)).parent_path());
    bvtest::writeAll(media(rel), bytes);
  }

  // For files that have to decode. Where only names and sizes count, put with a few bytes is
  // enough.
  void copyFixture(const std::string& fixture, const std::string& rel) {
    stdfs::create_directories(stdfs::path(media(rel)).parent_path());
    stdfs::copy_file(audioFixture(fixture), media(rel), stdfs::copy_options::overwrite_existing);
  }

  // Expected sizes are taken from the disk, so that replacing an audio fixture does not break the
  // index tests.
  int64_t size(const std::string& rel) const {
    return static_cast<int64_t>(stdfs::file_size(media(rel)));
  }

  static Reply call(TestAgent& app, const std::string& method, const std::string& target,
                    const std::string& body = "") {
    Served s = serve(app, method, "/api/v1/" + target, body);
    Reply r{s.status, s.body, {}};
    if (s.header.get("Content-Type") == "application/json") {
      auto [v, err] = json::parse(s.body);
      EXPECT_FALSE(err) << s.body;
      r.json = v;
    }
    return r;
  }

  // An absent member and one that is not a string give "<absent>", which cannot be mistaken for a
  // member that is there but empty.
  static std::string str(const json::Value& v, const char* key) {
    const json::Value* m = v.find(key);
    return m && m->isString() ? m->asString() : "<absent>";
  }

  // The fallback is -999 because 0 is a real answer for counts, offsets and positions.
  static int64_t num(const json::Value& v, const char* key) {
    return json::intNumber(v.find(key), -999);
  }

  // Takes both shapes that a listing uses: folders are plain strings, files are objects with a
  // name. An absent array and an empty one both give an empty list, so tests compare the count
  // members as well.
  static std::vector<std::string> names(const json::Value& v, const char* key) {
    std::vector<std::string> out;
    const json::Value* a = v.find(key);
    if (!a || !a->isArray()) return out;
    for (const json::Value& e : a->asArray()) {
      out.push_back(e.isString() ? e.asString() : str(e, "name"));
    }
    return out;
  }
};

// ---------------------------------------------------------------- index

TEST_F(MediaTest, IndexOfTheExampleTree) {
  // Each kind of folder has something to leave out: a picture in Music, an MP3 in WhiteNoise. Four
  // files remain, namely top.mp3, a.mp3, b.wav and rain.wav. A nested folder is an entry of its
  // own, named by its path, so Music/Old does not add to the file count of Music.
  copyFixture("tone-440-1s.mp3", "Music/a.mp3");
  put("Music/cover.jpg", "\xFF\xD8\xFF");
  copyFixture("wav-s16-mono-44100.wav", "Music/Old/b.wav");
  copyFixture("tone-440-1s.wav", "WhiteNoise/rain.wav");  // 16-bit stereo PCM, 44,100 Hz
  copyFixture("tone-440-1s.mp3", "WhiteNoise/x.mp3");
  copyFixture("speech-44100-stereo.mp3", "top.mp3");
  TimePoint now = sys_days{2026y / 1 / 1} + hours(0);
  // Declared before the agent so that it is destroyed after it.
  bvtest::FakeClock clock(now);
  appClock = &clock;
  auto app = build(false);

  Reply r = call(app, "GET", "sd/index");
  ASSERT_EQ(r.status, 200) << r.body;
  auto sz = [&](const char* rel) { return std::to_string(size(rel)); };
  std::string index =
      R"({"file_count":4,"files":[{"name":"top.mp3","size":)" + sz("top.mp3") +
      R"(}],"folder_count":3,"folders":[)"
      R"({"file_count":1,"files":[{"name":"a.mp3","size":)" +
      sz("Music/a.mp3") +
      R"(}],"name":"Music"},)"
      R"({"file_count":1,"files":[{"name":"b.wav","size":)" +
      sz("Music/Old/b.wav") +
      R"(}],"name":"Music/Old"},)"
      R"({"cv":0,"file_count":1,"files":[{"name":"rain.wav","size":)" +
      sz("WhiteNoise/rain.wav") +
      R"(}],"name":"WhiteNoise","wf":[{"c":0,"n":"rain.wav"}],"wn":1}],"idx_ver":2})";
  EXPECT_EQ(str(r.json, "index_json"), index);
  // The whole reply, byte for byte: members in byte order, the index as a
  // string, both times the clock's in local time.
  std::string quoted;
  // The index travels as a string inside the reply, so its quotes are escaped a second time. Using
  // the encoder here keeps the expected text readable.
  json::appendString(quoted, index);
  std::string at = formatLocalTime(now, LocalTimeFormat::kRFC3339);
  // YYYY-MM-DDThh:mm:ss and Z or the offset; the zone itself is the
  // machine's (the time zones are tested apart).
  ASSERT_TRUE(at.size() == 20 || at.size() == 25) << at;
  EXPECT_EQ(at.substr(0, 11), "2026-01-01T") << at;
  EXPECT_EQ(at.substr(13, 6), ":00:00") << at;
  // With Z the time has 20 characters. With an offset, such as 2026-01-01T09:00:00+09:00, it has
  // 25, with the sign at position 19 and the colon at 22.
  EXPECT_TRUE(at.size() == 20 ? at[19] == 'Z' : (at[19] == '+' || at[19] == '-') && at[22] == ':')
      << at;
  EXPECT_EQ(r.body, R"({"built_at":")" + at + R"(","file_count":4,"folder_count":3,"index_json":)" +
                        quoted + R"(,"updated_at":")" + at + "\"}\n");
}

TEST_F(MediaTest, IndexOfWhiteNoiseFoldersAndEdgeTrees) {
  auto app = build(false);
  // Only the white-noise folder itself carries wf; folders below it have
  // wn and cv 0; both list WAV files only. Case of the folder name does not
  // matter; sorting is by lower-cased path.
  stdfs::remove(media("WhiteNoise"));
  // The two WAV formats get different c values, 2 and 0, and the folder's cv is 2 as well. The
  // upper-case extension of c-ok.WAV still counts as WAV, while d.mp3 is left out.
  put("whitenoise/b-float.wav", bvtest::wavFile({2, 44100, 32, 3}));
  put("whitenoise/c-ok.WAV", bvtest::wavFile({2, 44100, 16, 1}));
  put("whitenoise/d.mp3", "mp3");
  put("whitenoise/Deep/x.wav", bvtest::wavFile({3, 44100, 16, 1}));
  put("alpha/R&B.mp3", "");
  Reply r = call(app, "GET", "sd/index");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      str(r.json, "index_json"),
      R"({"file_count":4,"files":[],"folder_count":3,"folders":[)"
      R"({"file_count":1,"files":[{"name":"R\u0026B.mp3","size":0}],"name":"alpha"},)"
      R"({"cv":2,"file_count":2,"files":[{"name":"b-float.wav","size":)" +
          std::to_string(size("whitenoise/b-float.wav")) + R"(},{"name":"c-ok.WAV","size":)" +
          std::to_string(size("whitenoise/c-ok.WAV")) +
          R"(}],"name":"whitenoise","wf":[{"c":2,"n":"b-float.wav"},{"c":0,"n":"c-ok.WAV"}],"wn":1},)"
          R"({"cv":0,"file_count":1,"files":[{"name":"x.wav","size":)" +
          std::to_string(size("whitenoise/Deep/x.wav")) +
          R"(}],"name":"whitenoise/Deep","wn":1}],"idx_ver":2})");

  // Nothing but empty folders.
  stdfs::remove_all(media("whitenoise"));
  // Folders without audio files do not appear, so the index is empty although the media folder
  // still has folders in it.
  stdfs::remove_all(media("alpha"));
  r = call(app, "GET", "sd/index");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(str(r.json, "index_json"),
            R"({"file_count":0,"files":[],"folder_count":0,"folders":[],"idx_ver":2})");
  EXPECT_EQ(num(r.json, "file_count"), 0);
  EXPECT_EQ(num(r.json, "folder_count"), 0);

  // No media folder at all: the walk fails, and so does the index.
  stdfs::remove_all(media());
  // An absent media folder is an error with the system's text, not an empty index. A caller can
  // thus tell a lost folder from one with nothing in it.
  r = call(app, "GET", "sd/index");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "lstat " + app.settings().config().mediaDir + ": No such file or directory\n");
}

// ---------------------------------------------------------------- listing

TEST_F(MediaTest, FilesPaging) {
  auto app = build(false);
  char name[32];
  // 250 is more than two default pages of 100 and still below the largest limit tried, 255. Names
  // padded to three digits sort in the same order as their numbers.
  for (int i = 0; i < 250; i++) {
    std::snprintf(name, sizeof name, "Music/f%03d.mp3", i);
    put(name, "");
  }
  // Not an audio file, so the total must stay at 250.
  put("Music/notes.txt", "");
  // Created out of order on purpose: the reply must list A before Sub b.
  stdfs::create_directories(media("Music/Sub b"));
  stdfs::create_directories(media("Music/A"));
  auto fileAt = [](int i) {
    char n[16];
    std::snprintf(n, sizeof n, "f%03d.mp3", i);
    return std::string(n);
  };
  // Pages count from 0 and start at page times limit as sent. A limit of 255 is used, while 0, 300
  // and negative ones give pages of 100, yet still set the start: page 1 with limit 300 starts at
  // 300, past the end, and page -2 with limit -5 starts at 10. The offset reported is kept within
  // 0 to 250. Products too large for 64 bits must not wrap: the largest value squared would wrap
  // to 1 and show files, but here it means past the end.
  struct Case {
    std::string query;
    int first, count, offset;
  } cases[] = {
      {"", 0, 100, 0},
      {"&page=1", 100, 100, 100},
      {"&page=2", 200, 50, 200},
      {"&page=3", 0, 0, 250},
      {"&page=1&limit=300", 0, 0, 250},
      {"&page=0&limit=300", 0, 100, 0},
      {"&page=7&limit=0", 0, 100, 0},
      {"&page=1&limit=255", 255, 0, 250},
      {"&page=0&limit=255", 0, 250, 0},
      {"&page=1&limit=30", 30, 30, 30},
      {"&page=-1&limit=30", 0, 30, 0},
      {"&page=-2&limit=-5", 10, 100, 10},
      {"&page=abc&limit=", 0, 100, 0},
      {"&page=9223372036854775807&limit=9223372036854775807", 0, 0, 250},
      {"&page=-9223372036854775808&limit=-1", 0, 0, 250},
      {"&page=-9223372036854775808&limit=9223372036854775807", 0, 100, 0},
  };
  for (const Case& c : cases) {
    Reply r = call(app, "GET", "sd/files?folder=Music" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    std::vector<std::string> want;
    // For an empty page the count is 0 and first is not used.
    for (int i = 0; i < c.count; i++) want.push_back(fileAt(c.first + i));
    EXPECT_EQ(names(r.json, "files"), want) << c.query;
    EXPECT_EQ(num(r.json, "count"), c.count) << c.query;
    EXPECT_EQ(num(r.json, "offset"), c.offset) << c.query;
    EXPECT_EQ(num(r.json, "total"), 250) << c.query;
    // Paging applies to files alone. The folders and their count are the same on each page, even
    // on one past the end.
    EXPECT_EQ(names(r.json, "folders"), (std::vector<std::string>{"A", "Sub b"})) << c.query;
    EXPECT_EQ(num(r.json, "folder_count"), 2) << c.query;
  }
}

// Sorting ignores case, so C.wav comes after b.mp3 and Z.WAV after rain.wav. Blanks around the
// folder name are trimmed, and a name of blanks alone means the media folder. A path that climbs
// out of the media folder is a 400, even when it starts in a real folder, while one that cannot be
// opened is a 404.
TEST_F(MediaTest, FilesOfFolders) {
  auto app = build(false);
  put("WhiteNoise/rain.wav", "");
  put("WhiteNoise/x.mp3", "");
  put("WhiteNoise/Z.WAV", "");
  put("b.mp3", "");
  put("C.wav", "");
  put("a.MP3", "");
  put("cover.jpg", "");
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> files;
    // Left empty for refusals whose text is not compared, since it can differ between systems.
    std::string body;  // the error reply
  } cases[] = {
      {"", 200, {"a.MP3", "b.mp3", "C.wav"}, ""},
      {"?folder=%20%20", 200, {"a.MP3", "b.mp3", "C.wav"}, ""},
      {"?folder=WhiteNoise", 200, {"rain.wav", "Z.WAV"}, ""},
      {"?folder=%20WhiteNoise%20", 200, {"rain.wav", "Z.WAV"}, ""},
      // Only the folder's own name makes the listing WAV-only.
      {"?folder=WhiteNoise/", 200, {"rain.wav", "x.mp3", "Z.WAV"}, ""},
      {"?folder=../x", 400, {}, "invalid folder\n"},
      {"?folder=Music/../../x", 400, {}, "invalid folder\n"},
      {"?folder=Nope",
       404,
       {},
       "open " + fs::safeJoin(app.settings().config().mediaDir, "Nope") +
           ": No such file or directory\n"},
      {"?folder=b.mp3", 404, {}, ""},  // not a folder
  };
  for (const Case& c : cases) {
    Reply r = call(app, "GET", "sd/files" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(names(r.json, "files"), c.files) << c.query;
    } else if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.query;
    }
  }
  Reply top = call(app, "GET", "sd/files");
  // This test never made Chime or Music: they come with the built agent.
  EXPECT_EQ(names(top.json, "folders"), (std::vector<std::string>{"Chime", "Music", "WhiteNoise"}));
  // Each file is an object of its name alone.
  EXPECT_EQ(json::encode(top.json.find("files")->asArray()[0]), R"({"name":"a.MP3"})");
}

// Names on the disk that do not convert to UTF-8 (bytes that are not UTF-8
// on Linux, a lone UTF-16 surrogate on Windows) are left out of every
// listing with a log line; the rest of the listing stands.
TEST_F(MediaTest, NamesThatDoNotConvertAreLeftOutOfListings) {
  copyFixture("tone-440-1s.mp3", "Music/good.mp3");
  put("top.mp3", "x");
  // The name is put together from before, a part that does not convert, and after. A file and a
  // folder are tried at both levels, because listings and the index walk each have to skip both
  // kinds.
  struct Odd {
    std::string dir;
    const char* before;
    const char* after;
    bool folder;
  } odd[] = {
      {media("Music"), "bad", ".mp3", false},
      {media("Music"), "inner", "", true},
      {media(), "bad", ".mp3", false},
      {media(), "Folder", "", true},
  };
  for (const Odd& o : odd) {
    // An empty string means that the entry was made; otherwise it holds the reason.
    std::string err = bvtest::makeUnconvertibleEntry(o.dir, o.before, o.after, o.folder);
    if (!err.empty()) {
      BV_SKIP_UNDER_WINE("it refuses a name with a lone surrogate (" + err + ")");
      FAIL() << "the file system refuses a name that does not convert: " << err;
    }
  }
  auto app = build(false);

  testing::internal::CaptureStderr();
  Reply top = call(app, "GET", "sd/files");
  Reply music = call(app, "GET", "sd/files?folder=Music");
  Reply index = call(app, "GET", "sd/index");
  // Taken before the first ASSERT, since a fatal failure would leave the test with stderr still
  // captured.
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_EQ(top.status, 200) << top.body;
  EXPECT_EQ(names(top.json, "files"), std::vector<std::string>{"top.mp3"});
  EXPECT_EQ(names(top.json, "folders"), (std::vector<std::string>{"Chime", "Music", "WhiteNoise"}));
  ASSERT_EQ(music.status, 200) << music.body;
  EXPECT_EQ(names(music.json, "files"), std::vector<std::string>{"good.mp3"});
  EXPECT_EQ(names(music.json, "folders"), std::vector<std::string>{});
  // The skipped file is not counted either, so the total agrees with the names that are shown.
  EXPECT_EQ(num(music.json, "total"), 1);
  ASSERT_EQ(index.status, 200) << index.body;
  EXPECT_EQ(str(index.json, "index_json"),
            R"({"file_count":2,"files":[{"name":"top.mp3","size":1}],"folder_count":1,"folders":[)"
            R"({"file_count":1,"files":[{"name":"good.mp3","size":)" +
                std::to_string(size("Music/good.mp3")) + R"(}],"name":"Music"}],"idx_ver":2})");
  EXPECT_NE(log.find("skipped an entry"), std::string::npos) << log;
}

// The walk of the media folder never enters a link, whatever its kind: a
// link back to the media folder (a loop) or to a sibling adds no folder and
// the index is built as if the links were not there.
TEST_F(MediaTest, TheWalkNeverEntersALink) {
  copyFixture("tone-440-1s.mp3", "Music/a.mp3");
  copyFixture("tone-440-1s.mp3", "Other/b.mp3");
  auto app = build(false);
  // Counts the kinds of link that could be made here. At the end a count of 0 is not allowed to
  // pass as a success.
  int made = 0;
  std::string reasons;
  for (const std::string& kind : bvtest::folderLinkKinds()) {
    SCOPED_TRACE(kind);
    // Three traps for a walk: a link to a folder above it, one to the folder that holds it, and
    // one to a folder next door. The first two would never end, and the third would list a.mp3
    // twice.
    std::string loop = media("Music/loop"), self = media("Music/self"),
                sibling = media("Other/music");
    // The first link shows whether this system allows the kind at all. If not, the reason is kept
    // and the next kind is tried.
    std::string err = bvtest::makeFolderLink(kind, media(), loop);
    if (!err.empty()) {
      reasons += (reasons.empty() ? "" : "; ") + kind + ": " + err;
      continue;
    }
    made++;
    // The kind is known to work by now, so a failure here is a real one and ends the test.
    ASSERT_EQ(bvtest::makeFolderLink(kind, media("Music"), self), "");
    ASSERT_EQ(bvtest::makeFolderLink(kind, media("Music"), sibling), "");

    Reply index = call(app, "GET", "sd/index");
    ASSERT_EQ(index.status, 200) << index.body;
    EXPECT_EQ(str(index.json, "index_json"),
              R"({"file_count":2,"files":[],"folder_count":2,"folders":[)"
              R"({"file_count":1,"files":[{"name":"a.mp3","size":)" +
                  std::to_string(size("Music/a.mp3")) +
                  R"(}],"name":"Music"},{"file_count":1,"files":[{"name":"b.mp3","size":)" +
                  std::to_string(size("Other/b.mp3")) + R"(}],"name":"Other"}],"idx_ver":2})");
    // Nor does a listing show a link as a folder to go into.
    Reply music = call(app, "GET", "sd/files?folder=Music");
    ASSERT_EQ(music.status, 200) << music.body;
    EXPECT_EQ(names(music.json, "folders"), std::vector<std::string>{});
    EXPECT_EQ(names(music.json, "files"), std::vector<std::string>{"a.mp3"});

    // Links are removed as links, never through them.
    for (const std::string& link : {loop, self, sibling}) {
      // remove takes away the link itself, where remove_all on the folder would be a risk to its
      // contents. The three paths must be free again before the next kind uses them.
      std::error_code ec;
      stdfs::remove(fs::toPath(link), ec);
      ASSERT_FALSE(ec) << link << ": " << ec.message();
    }
    // The target of the links still has its file, so removing the links did not reach through
    // them.
    ASSERT_TRUE(bvtest::exists(media("Music/a.mp3")));
  }
  if (made == 0) {
    BV_SKIP_UNDER_WINE("it makes no link to a folder (" + reasons + ")");
    FAIL() << "no kind of folder link could be made: " << reasons;
  }
  // On Windows a symbolic link needs developer mode or elevation; a junction
  // needs neither.
  if (!reasons.empty()) std::cout << "link kinds not made here: " << reasons << "\n";
}

// ---------------------------------------------------------------- players

TEST_F(MediaTest, PlayOneFileAndReportIt) {
  copyFixture("tone-440-1s.mp3", "Music/a.mp3");
  auto app = build();
  // The file is sent with a backslash and answered with a slash. Clients may use either, and the
  // rest of the player sees one form.
  Reply r = call(app, "POST", "sd/play", R"({"mac":"m1","filename":"Music\\a.mp3"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"filename":"Music/a.mp3","mac":"m1","status":"ok"})"
                    "\n");
  // A good status alone does not prove that there is sound, so the level of the pulled samples is
  // checked too.
  EXPECT_GT(peak(output.pull(4410)), 1000) << "the music reached the output";

  Reply status = call(app, "GET", "sd/status");
  EXPECT_EQ(status.body,
            R"({"auto_play":false,"auto_play_folder":"","auto_play_mode":"sequential",)"
            R"("file":"a.mp3","folder":"Music","paused":false,"playing":true,)"
            R"("playing_file":"a.mp3","playing_folder":"Music","position":0,"sd_present":true,)"
            R"("state":"playing","total":1,"volume":70})"
            "\n");
  // The status record carries the same object.
  EXPECT_EQ(json::encode(app.board().status().sdState),
            status.body.substr(0, status.body.size() - 1));

  // Sent while a.mp3 plays, so that the check after the loop can show that a refused file does not
  // stop or replace it. An empty reply here means that just the status is compared.
  struct Case {
    const char* body;
    int status;
    std::string reply;
  } refusals[] = {
      {R"({"filename":""})", 400, "invalid filename\n"},
      {R"({"filename":"  "})", 400, "invalid filename\n"},
      {R"({"filename":"../a.mp3"})", 400, "invalid filename\n"},
      {R"({"filename":7})", 400, "invalid JSON\n"},
      {"", 400, "invalid JSON\n"},
      // The decoder's error, whatever its text.
      {R"({"filename":"Music/none.mp3"})", 400, ""},
  };
  for (const Case& c : refusals) {
    Reply bad = call(app, "POST", "sd/play", c.body);
    EXPECT_EQ(bad.status, c.status) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(bad.body, c.reply) << c.body;
    }
  }
  EXPECT_EQ(str(call(app, "GET", "sd/status").json, "file"), "a.mp3") << "refusals change nothing";

  // The file named next is one that played before, so the 409 can only be about the agent being
  // inactive.
  ASSERT_FALSE(app.settings().setActive(false));
  Reply inactive = call(app, "POST", "sd/play", R"({"filename":"Music/a.mp3"})");
  EXPECT_EQ(inactive.status, 409);
  EXPECT_EQ(inactive.body, "PC agent inactive; playback requests are disabled\n");
}

TEST_F(MediaTest, AutoplayFoldersModesAndLoopedWav) {
  // b.mp3 is made before a.mp3, yet each run of the Music folder must start with a.mp3.
  copyFixture("tone-440-1s.mp3", "Music/b.mp3");
  copyFixture("tone-440-1s.mp3", "Music/a.mp3");
  copyFixture("tone-440-1s.mp3", "top.mp3");
  copyFixture("tone-440-1s.wav", "WhiteNoise/rain.wav");
  copyFixture("tone-440-1s.wav", "WhiteNoise/LOUD.WAV");
  stdfs::create_directories(media("Empty"));
  auto app = build();
  // "RANDOM", 1 and "1" choose random; 2, "sequential" and no mode give sequential. The reply
  // echoes folder and mode as they were sent, with null for an absent mode, while the status shows
  // the cleaned form. A blank folder plays the media folder, labelled media. A path to a WAV file
  // plays that one file, and auto_play is then false.
  struct Case {
    const char* route;
    const char* body;
    const char* reply;
    const char* folder;  // the player's label
    const char* file;
    bool autoPlay;
    const char* mode;
  } cases[] = {
      {"sd/autoplay", R"({"mac":"m","folder":"Music"})",
       R"({"folder":"Music","mac":"m","mode":null,"status":"ok"})", "Music", "a.mp3", true,
       "sequential"},
      {"sd/auto-play", R"({"folder":"Music","mode":"RANDOM"})",
       R"({"folder":"Music","mac":"","mode":"RANDOM","status":"ok"})", "Music", "a.mp3", true,
       "random"},
      {"sd/autoplay", R"({"folder":"Music","mode":1})",
       R"({"folder":"Music","mac":"","mode":1,"status":"ok"})", "Music", "a.mp3", true, "random"},
      {"sd/autoplay", R"({"folder":"Music","mode":"1"})",
       R"({"folder":"Music","mac":"","mode":"1","status":"ok"})", "Music", "a.mp3", true, "random"},
      {"sd/autoplay", R"({"folder":"Music","mode":"sequential"})",
       R"({"folder":"Music","mac":"","mode":"sequential","status":"ok"})", "Music", "a.mp3", true,
       "sequential"},
      {"sd/autoplay", R"({"folder":" ","mode":2})",
       R"({"folder":" ","mac":"","mode":2,"status":"ok"})", "media", "top.mp3", true, "sequential"},
      {"sd/autoplay", R"({"folder":"WhiteNoise\\LOUD.WAV"})",
       R"({"folder":"WhiteNoise\\LOUD.WAV","mac":"","mode":null,"status":"ok"})", "WhiteNoise",
       "LOUD.WAV", false, "sequential"},
      {"sd/autoplay", R"({"folder":"WhiteNoise/rain.wav"})",
       R"({"folder":"WhiteNoise/rain.wav","mac":"","mode":null,"status":"ok"})", "WhiteNoise",
       "rain.wav", false, "sequential"},
  };
  for (const Case& c : cases) {
    Reply r = call(app, "POST", c.route, c.body);
    // The agent is not reset between rows, so each request also has to replace the player that the
    // row before left running.
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, std::string(c.reply) + "\n");
    Reply s = call(app, "GET", "sd/status");
    EXPECT_EQ(str(s.json, "folder"), c.folder) << c.body;
    EXPECT_EQ(str(s.json, "file"), c.file) << c.body;
    EXPECT_EQ(s.json.find("auto_play")->asBool(), c.autoPlay) << c.body;
    // For a single WAV the label is still the folder, but auto_play_folder must be empty.
    EXPECT_EQ(str(s.json, "auto_play_folder"), c.autoPlay ? c.folder : "") << c.body;
    EXPECT_EQ(str(s.json, "auto_play_mode"), c.mode) << c.body;
  }
  // The looped WAV plays from the white-noise folder: its volume is wn_volume.
  ASSERT_FALSE(app.settings().setWNVolume(NoiseLayer::kWN, 33));
  EXPECT_EQ(num(call(app, "GET", "sd/status").json, "volume"), 33);

  // A folder that exists but holds no audio is a 400 with a message of its own, different from the
  // one for a path outside the media folder.
  struct Refusal {
    const char* body;
    int status;
    const char* reply;
  } refusals[] = {
      {R"({"folder":"../x"})", 400, "invalid folder\n"},
      {R"({"folder":"Empty"})", 400, "folder contains no supported audio files\n"},
      {R"({"folder":1})", 400, "invalid JSON\n"},
      {"[]", 400, "invalid JSON\n"},
  };
  for (const Refusal& c : refusals) {
    Reply r = call(app, "POST", "sd/autoplay", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  ASSERT_FALSE(app.settings().setActive(false));
  EXPECT_EQ(call(app, "POST", "sd/auto-play", R"({"folder":"Music"})").status, 409);
}

TEST_F(MediaTest, SeekMovesTheCurrentTrack) {
  copyFixture("speech-44100-stereo.mp3", "Music/a.mp3");
  auto app = build();
  // Position 0 would be valid on any track, so this reply is about there being no track.
  Reply none = call(app, "POST", "sd/seek", R"({"position":0})");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "no music is playing\n");
  ASSERT_EQ(call(app, "POST", "sd/play", R"({"filename":"Music/a.mp3"})").status, 200);
  int64_t total = num(call(app, "GET", "sd/status").json, "total");
  // Position 1 must lie inside the track for the seek below, whatever the length of the fixture.
  ASSERT_GE(total, 2);

  Reply moved = call(app, "POST", "sd/seek", R"({"position":1,"mac":"x"})");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, R"({"position":1,"status":"ok"})"
                        "\n");
  // The new position shows at once, without pulling any sound first.
  EXPECT_EQ(num(call(app, "GET", "sd/status").json, "position"), 1);

  // A position outside the track is a 409, because it depends on what is playing. A malformed one
  // is a 400. An empty object counts as position 0 and moves back to the start.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"position":)" + std::to_string(total + 1) + "}", 409,
       "position is outside current track\n"},
      {R"({"position":-1})", 409, "position is outside current track\n"},
      {R"({"position":1.5})", 400, "invalid JSON\n"},
      {"{", 400, "invalid JSON\n"},
      {"{}", 200,
       R"({"position":0,"status":"ok"})"
       "\n"},
  };
  for (const Case& c : cases) {
    Reply r = call(app, "POST", "sd/seek", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // The engine's own gate answers for an inactive agent.
  ASSERT_FALSE(app.settings().setActive(false));
  Reply inactive = call(app, "POST", "sd/seek", R"({"position":0})");
  EXPECT_EQ(inactive.status, 409);
  EXPECT_EQ(inactive.body, "PC audio is inactive\n");
}

// WN2 and the music player give way to each other, except when the music comes from the
// white-noise folder itself. The steps start them in both orders to show each side of that rule.
TEST_F(MediaTest, WhiteNoisePlayerAndTheMutualYield) {
  copyFixture("tone-440-1s.wav", "WhiteNoise/rain.wav");
  copyFixture("tone-440-1s.wav", "WhiteNoise/wind.wav");
  copyFixture("tone-440-1s.mp3", "WhiteNoise/x.mp3");
  copyFixture("tone-440-1s.mp3", "Music/a.mp3");
  // One o'clock UTC on 1 March 2026 is 1772326800 seconds after 1970, and updated_at gives it in
  // milliseconds. The clock is never moved, so the same number is expected after the stop.
  bvtest::FakeClock clock(sys_days{2026y / 3 / 1} + hours(1));
  appClock = &clock;
  auto app = build(false);

  // Inactive: refused before the body is read.
  Reply inactive = call(app, "POST", "sd/wn2/play", "not JSON");
  EXPECT_EQ(inactive.status, 409);
  EXPECT_EQ(inactive.body, "PC agent inactive; playback requests are disabled\n");
  ASSERT_FALSE(app.settings().setActive(true));

  // A null reply leaves the text open, as for the WAV that does not exist. An MP3, a path outside
  // the media folder and an empty name share one message.
  struct Case {
    const char* body;
    int status;
    const char* reply;
  } refusals[] = {
      {R"({"folder":"WhiteNoise/x.mp3"})", 400, "folder must select a WAV file\n"},
      {R"({"folder":"../rain.wav"})", 400, "folder must select a WAV file\n"},
      {R"({"folder":""})", 400, "folder must select a WAV file\n"},
      {R"({"folder":"WhiteNoise/none.wav"})", 400, nullptr},
      {"not JSON", 400, "invalid JSON\n"},
  };
  for (const Case& c : refusals) {
    Reply r = call(app, "POST", "sd/wn2/play", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.reply) {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }

  // Music from outside the white-noise folder stops when WN2 starts.
  ASSERT_EQ(call(app, "POST", "sd/play", R"({"filename":"Music/a.mp3"})").status, 200);
  // The reply repeats the folder with its backslash, while the status further down has it with a
  // slash.
  Reply play = call(app, "POST", "sd/wn2/play", R"({"mac":"m","folder":"WhiteNoise\\rain.wav"})");
  ASSERT_EQ(play.status, 200) << play.body;
  EXPECT_EQ(play.body, R"({"folder":"WhiteNoise\\rain.wav","mac":"m","status":"ok"})"
                       "\n");
  // The music went to idle without a stop request of its own.
  EXPECT_EQ(str(call(app, "GET", "sd/status").json, "state"), "idle");
  Reply wn2 = call(app, "GET", "sd/wn2/status");
  EXPECT_EQ(wn2.body, R"({"folder":"WhiteNoise/rain.wav","playing":true,"state":"playing",)"
                      R"("updated_at":1772326800000})"
                      "\n");
  // The board must hold the same object as the route answers, apart from the final line break.
  EXPECT_EQ(json::encode(app.board().status().wn2), wn2.body.substr(0, wn2.body.size() - 1));
  EXPECT_GT(peak(output.pull(4410)), 1000);

  // Another white-noise item as music leaves WN2 playing; music from
  // elsewhere stops it.
  ASSERT_EQ(call(app, "POST", "sd/play", R"({"filename":"WhiteNoise/wind.wav"})").status, 200);
  EXPECT_EQ(str(call(app, "GET", "sd/wn2/status").json, "state"), "playing");
  ASSERT_EQ(call(app, "POST", "sd/play", R"({"filename":"Music/a.mp3"})").status, 200);
  EXPECT_EQ(str(call(app, "GET", "sd/wn2/status").json, "state"), "stopped");

  // The Music file stopped WN2 just before, so it has to be started again for the stop to have
  // something to do.
  ASSERT_EQ(call(app, "POST", "sd/wn2/play", R"({"folder":"WhiteNoise/rain.wav"})").status, 200);
  Reply stop = call(app, "POST", "sd/wn2/stop", R"({"mac":"q"})");
  EXPECT_EQ(stop.body, R"({"mac":"q","status":"ok"})"
                       "\n");
  EXPECT_EQ(call(app, "GET", "sd/wn2/status").body,
            R"({"folder":"","playing":false,"state":"stopped","updated_at":1772326800000})"
            "\n");
  // Stopping needs a JSON body too; an empty one is refused.
  EXPECT_EQ(call(app, "POST", "sd/wn2/stop", "").body, "invalid JSON\n");
}

// The agent is inactive throughout, and volumes can still be set. The two routes differ in their
// replies: wn2 echoes the mac and answers a body that is not JSON with the range message, while wn
// leaves the mac out and says "invalid JSON".
TEST_F(MediaTest, WhiteNoiseVolumes) {
  auto app = build(false);
  struct Case {
    const char* route;
    const char* body;
    int status;
    const char* reply;
  } cases[] = {
      {"sd/wn2/volume", R"({"mac":"m","level":55})", 200,
       R"({"level":55,"mac":"m","status":"ok"})"},
      {"sd/wn2/volume", R"({"level":101})", 400, "level must be 0..100"},
      {"sd/wn2/volume", R"({"level":-1})", 400, "level must be 0..100"},
      {"sd/wn2/volume", R"({"level":"5"})", 400, "level must be 0..100"},
      {"sd/wn2/volume", "garbage", 400, "level must be 0..100"},
      {"sd/wn/volume", R"({"level":0,"mac":"m"})", 200, R"({"level":0,"status":"ok"})"},
      {"sd/wn/volume", R"({"level":30})", 200, R"({"level":30,"status":"ok"})"},
      {"sd/wn/volume", R"({"level":101})", 400, "level must be 0..100"},
      {"sd/wn/volume", "garbage", 400, "invalid JSON"},
      {"sd/wn/volume", R"({"level":"5"})", 400, "invalid JSON"},
  };
  for (const Case& c : cases) {
    Reply r = call(app, "POST", c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body;
    EXPECT_EQ(r.body, std::string(c.reply) + "\n") << c.route << " " << c.body;
  }
  // Stored, in memory and in the engine.
  auto [stored, err] = loadConfig(path);
  ASSERT_FALSE(err) << err.message();
  // The last accepted levels count: 55 for wn2, and 30 for wn after its earlier 0. The refused
  // rows left no trace.
  EXPECT_EQ(stored.wn2Volume, 55);
  EXPECT_EQ(stored.wnVolume, 30);
  EXPECT_EQ(app.audio().volumes().wn2, 55);
  EXPECT_EQ(app.audio().volumes().wn, 30);

  // A configuration that cannot be saved: 500, and nothing changes.
  bvtest::writeAll(path, "not a configuration");
  // The level 9 is valid, so the failure lies in the saving. Memory and the engine must keep 55,
  // or the volume heard would differ from the one in force after a restart.
  Reply failed = call(app, "POST", "sd/wn2/volume", R"({"level":9})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(app.settings().config().wn2Volume, 55);
  EXPECT_EQ(app.audio().volumes().wn2, 55);
  // The same holds for the other layer, which stays at 30.
  EXPECT_EQ(call(app, "POST", "sd/wn/volume", R"({"level":9})").status, 500);
  EXPECT_EQ(app.audio().volumes().wn, 30);
}

}  // namespace
}  // namespace bv
