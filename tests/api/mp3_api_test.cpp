/*
 * Sends requests to the mp3, sd and esp routes of an app made by build() and checks the status,
 * the reply text, the files left on disk and the state of the audio engine. build(false) gives an
 * app whose agent is inactive. Many tests walk a table whose rows name one request and what must
 * hold after it. Uploads travel as multipart forms put together by formBody() and file(), and
 * leftovers() confirms that no working file stays behind. A test that fixes the time points
 * appClock at its FakeClock before it calls build().
 */
#include "api/mp3_api.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <sstream>

#include "api/voice_fixture.h"
#include "audio/decode.h"
#include "base/localtime.h"
#include "base/strings.h"
#include "support/fake_clock.h"
#include "support/platform.h"

namespace bv {
namespace {

using namespace vtest;

using namespace std::chrono;

// This text must not occur inside a part's data, because a form parser would end the part there.
const char kBoundary[] = "bv-Form-Boundary-7Q";
const std::string kFormType = std::string("multipart/form-data; boundary=") + kBoundary;

struct FormPart {
  std::string name;
  std::string data;
  std::string filename = {};  // a file part when not empty
};

// Joins the parts as multipart/form-data: a "--boundary" line, the headers, a blank line, the data
// and a line break for each part. With no parts the result is just the closing delimiter.
std::string formBody(const std::vector<FormPart>& parts) {
  std::string b;
  for (const FormPart& p : parts) {
    b += std::string("--") + kBoundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    // The last header is left without its line break on purpose. The "\r\n\r\n" added next ends
    // that header and also makes the blank line before the data, whether or not the part is a
    // file.
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"\r\nContent-Type: audio/mpeg";
    b += "\r\n\r\n" + p.data + "\r\n";
  }
  // The two dashes after the boundary mark the end of the form. The upload test cuts a body in
  // half to lose this ending and expects a refusal.
  return b + "--" + kBoundary + "--\r\n";
}

// Builds the part that the upload route looks for: a field called "file" that carries a filename.
// The upload cases show that the same bytes under another field name, or without a filename, are
// refused.
FormPart file(std::string data) {
  return {"file", std::move(data), "voice.mp3"};
}

std::string speechMP3() {
  return bvtest::readAll(audioFixture("speech-44100-mono.mp3"));
}

// A real MP3 grown to exactly `size` bytes by an ID3v2 tag of padding in
// front of it, which decoders skip.
std::string mp3OfSize(size_t size) {
  // The size asked for must be at least the recording's size plus 10, the length of an ID3v2
  // header. With less, the unsigned subtraction below would wrap to a huge padding.
  std::string mp3 = speechMP3();
  size_t pad = size - 10 - mp3.size();
  // The explicit length of 6 keeps the two zero bytes. Built from the literal alone, the string
  // would stop after the version byte 3 and the header would be two bytes short.
  std::string tag = std::string("ID3\x03\x00\x00", 6);
  // ID3v2 stores the tag size in four bytes of 7 bits each, highest first, with the top bit clear.
  // A padding of 300 becomes 0, 0, 2, 44, because 2 * 128 + 44 = 300. The size counts the padding
  // but not the 10 header bytes.
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((pad >> shift) & 0x7f);
  return tag + std::string(pad, '\0') + mp3;
}

// Names in the tracks folder that only a request in progress may have.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> out;
  // Looks at the folder's direct entries and not into subfolders. The folder must exist, since
  // this form of directory_iterator throws when it cannot open it.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.find("validate") != std::string::npos || hasSuffix(name, ".tmp")) {
      out.push_back(name);
    }
  }
  return out;
}

using Mp3ApiTest = VoiceAgentTest;

// ---------------------------------------------------------------- uploads

TEST_F(Mp3ApiTest, UploadsAreStoredOnlyWhenTheyDecode) {
  auto app = build(false);  // uploads do not need an active agent
  // A different recording from the one uploaded, so that a track left alone can be told from one
  // that was replaced.
  const std::string old = bvtest::readAll(audioFixture("welcome-44100-stereo.mp3"));
  const std::string speech = speechMP3();
  // 512,000 bytes is 500 * 1024, the largest file the route accepts. The table pairs it with a
  // file one byte longer, which gets 413.
  const std::string exact = mp3OfSize(512000);
  const std::string speechSize = std::to_string(speech.size());
  const std::string valid = formBody({{"track", "12"}, file(speech)});

  // The rows pin two separate limits. A file of 512,001 bytes still fits the form and gets 413 for
  // its own size, while 577,536 bytes of data plus the form's framing exceed the limit of the
  // whole body and get the 400 for a bad form. They also pin that a query value wins over a form
  // field, even when it is empty.
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    std::string contentType;
    int status;
    std::string reply;  // the whole reply, or its beginning when prefix is set
    bool prefix = false;
    // 0 stands for a refused upload, after which neither track 12 nor track 13 may have changed.
    int stored = 0;  // the track that now holds `bytes`
    std::string bytes = {};
  } cases[] = {
      {"exactly 512,000 bytes", "", formBody({{"track", "12"}, file(exact)}), kFormType, 200,
       R"({"bytes":512000,"mac":"","status":"ok","track":12})"
       "\n",
       false, 12, exact},
      {"512,001 bytes", "", formBody({{"track", "12"}, file(mp3OfSize(512001))}), kFormType, 413,
       "MP3 file exceeds 500 KB\n"},
      {"empty file part", "", formBody({{"track", "12"}, file("")}), kFormType, 400,
       "empty or unreadable MP3 file\n"},
      {"bytes that are not MP3", "", formBody({{"track", "12"}, file(std::string(20000, 'x'))}),
       kFormType, 400, "invalid MP3: ", true},
      {"a cut MP3 that decodes to nothing", "",
       formBody({{"track", "12"}, file(speech.substr(0, 300))}), kFormType, 400,
       "invalid MP3: ", true},
      {"track with blanks around", "",
       formBody({{"mac", "aa:bb"}, {"track", " 12 "}, file(speech)}), kFormType, 200,
       R"({"bytes":)" + speechSize + R"(,"mac":"aa:bb","status":"ok","track":12})" + "\n", false,
       12, speech},
      {"query before form", "?track=13&mac=q",
       formBody({{"mac", "f"}, {"track", "12"}, file(speech)}), kFormType, 200,
       R"({"bytes":)" + speechSize + R"(,"mac":"q","status":"ok","track":13})" + "\n", false, 13,
       speech},
      {"an empty query value still comes first", "?track=", valid, kFormType, 400,
       "track must be 1..100\n"},
      {"track 0", "", formBody({{"track", "0"}, file(speech)}), kFormType, 400,
       "track must be 1..100\n"},
      {"track 101", "", formBody({{"track", "101"}, file(speech)}), kFormType, 400,
       "track must be 1..100\n"},
      {"track not a number", "", formBody({{"track", "12a"}, file(speech)}), kFormType, 400,
       "track must be 1..100\n"},
      {"no track", "", formBody({file(speech)}), kFormType, 400, "track must be 1..100\n"},
      {"no file field", "", formBody({{"track", "12"}}), kFormType, 400,
       "file field is required\n"},
      {"file sent as a text field", "", formBody({{"track", "12"}, {"file", speech}}), kFormType,
       400, "file field is required\n"},
      {"file under another name", "", formBody({{"track", "12"}, {"upload", speech, "v.mp3"}}),
       kFormType, 400, "file field is required\n"},
      {"truncated multipart body", "", valid.substr(0, valid.size() / 2), kFormType, 400,
       "file too large or invalid multipart form\n"},
      {"body over 577,536 bytes", "", formBody({{"track", "12"}, file(std::string(577536, 'x'))}),
       kFormType, 400, "file too large or invalid multipart form\n"},
      {"not a multipart form", "", valid, "application/octet-stream", 400,
       "file too large or invalid multipart form\n"},
      {"no content type", "", valid, "", 400, "file too large or invalid multipart form\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both tracks are put back before each case, so that an upload stored by an earlier row cannot
    // pass for the result of this one. Track 13 is watched too because one row names it in the
    // query and 12 in the form.
    for (int n : {12, 13}) bvtest::writeAll(trackFile(n), old);
    Served s = serve(app, "POST", "/api/v1/mp3/send" + c.target, c.body, c.contentType);
    EXPECT_EQ(s.status, c.status);
    if (c.prefix) {
      EXPECT_EQ(s.body.rfind(c.reply, 0), 0u) << s.body;
      // The extra 1 is for the newline that ends the reply, so at least one character of reason
      // must follow the prefix.
      EXPECT_GT(s.body.size(), c.reply.size() + 1) << "the decoder's reason is missing";
    } else {
      EXPECT_EQ(s.body, c.reply);
    }
    for (int n : {12, 13}) {
      // In a refused case bytes is empty and stored is 0. A track holding the old recording then
      // differs from bytes, and n differs from stored, so both sides are false and agree.
      EXPECT_EQ(bvtest::readAll(trackFile(n)) == c.bytes, n == c.stored) << "track " << n;
      if (n != c.stored) {
        EXPECT_TRUE(bvtest::readAll(trackFile(n)) == old) << "track " << n;
      }
    }
    // Runs after refused and accepted uploads alike, so the temporary names must be gone on both
    // paths.
    EXPECT_EQ(leftovers(tracksDir()), std::vector<std::string>{});
  }
  EXPECT_EQ(serve(app, "GET", "/api/v1/mp3/send").header.get("Allow"), "POST");
}

// The recording decodes, so the upload passes validation and fails at the later step of putting it
// in place. The reply must name the track, the folder must survive, and the file used for
// validation must be gone.
TEST_F(Mp3ApiTest, AFailedStoreLeavesNoValidationFile) {
  auto app = build(false);
  // A folder in the track's place cannot be replaced by the upload.
  ASSERT_FALSE(fs::mkdirAll(fs::joinPath(trackFile(9), "inside")));
  Served s = serve(app, "POST", "/api/v1/mp3/send", formBody({{"track", "9"}, file(speechMP3())}),
                   kFormType);
  EXPECT_EQ(s.status, 500);
  EXPECT_NE(s.body.find("track9"), std::string::npos) << s.body;
  EXPECT_TRUE(fs::isDir(trackFile(9)));
  EXPECT_EQ(leftovers(tracksDir()), std::vector<std::string>{});
}

// ---------------------------------------------------------------- playback

TEST_F(Mp3ApiTest, APlayedTrackReachesTheOutputAndEnds) {
  // The clock is declared before the app, so it is destroyed after it and outlives the app that
  // reads the time through appClock.
  bvtest::FakeClock clock(sys_days{2026y / 3 / 1} + hours(1));
  appClock = &clock;
  auto app = build();
  // The clock's time in milliseconds since 1970: 20,513 days * 86,400 s + 3,600 s = 1,772,326,800
  // s. The clock is not advanced in this test, so the same value is expected in all the status
  // replies.
  const std::string ms = "1772326800000";
  ASSERT_EQ(serve(app, "POST", "/api/v1/mp3/send?track=7", formBody({file(speechMP3())}), kFormType)
                .status,
            200);
  // Uploading a track must not start it, so the output is still pure silence here.
  EXPECT_EQ(peak(output.pull(4410)), 0) << "output before anything was played";

  Served s = serve(app, "POST", "/api/v1/mp3/play-track", R"({"mac":"m1","track":7})");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header.get("Content-Type"), "application/json");
  EXPECT_EQ(s.body, R"({"mac":"m1","status":"ok","track":7})"
                    "\n");
  EXPECT_EQ(serve(app, "GET", "/api/v1/mp3/status").body,
            R"({"paused":false,"playing":true,"track":7,"updated_at":)" + ms + "}\n");

  // Decodes the stored file a second time to learn how many samples the track lasts. That count
  // decides how much has to be pulled before the track can be over.
  auto [clip, err] = decodeAudio(trackFile(7));
  ASSERT_FALSE(err) << err.message();
  std::vector<int16_t> pcm = output.pull(clip->samples.size());
  EXPECT_GT(peak(pcm), 1000) << "the track is silent at the output";
  // The pull above took exactly the length of the clip. A little more carries the engine past its
  // end, after which the status must go back to playing false and track 0.
  output.pull(100);
  EXPECT_EQ(serve(app, "GET", "/api/v1/mp3/status").body,
            R"({"paused":false,"playing":false,"track":0,"updated_at":)" + ms + "}\n");

  // The chime track plays a file of the Chime folder; it carries no number.
  bvtest::writeAll(dir.file("data/media/Chime/ding.mp3"),
                   bvtest::readAll(audioFixture("welcome-44100-stereo.mp3")));
  // The blanks around the file name are trimmed before the lookup, and a request without a mac is
  // answered with an empty one.
  s = serve(app, "POST", "/api/v1/mp3/play-track", R"({"track":254,"file":" ding.mp3 "})");
  EXPECT_EQ(s.body, R"({"mac":"","status":"ok","track":254})"
                    "\n");
  EXPECT_EQ(serve(app, "GET", "/api/v1/mp3/status").body,
            R"({"paused":false,"playing":true,"track":0,"updated_at":)" + ms + "}\n");
  EXPECT_GT(peak(output.pull(44100)), 1000);
}

// The rows fix the order of the checks. An inactive agent still answers 400 to track 0, so the
// range comes before the activity check. It answers 409 to a bad chime name, so that name is
// looked at only after the activity check.
TEST_F(Mp3ApiTest, PlayRequestsAreCheckedInOrder) {
  auto active = build();
  auto inactive = build(false);
  bvtest::writeAll(trackFile(7), speechMP3());
  // This file really exists one level above the Chime folder, where "../x.mp3" and "a/../../x.mp3"
  // lead. The refusal therefore has to come from the check of the name and not from a missing
  // file.
  bvtest::writeAll(dir.file("data/media/x.mp3"), speechMP3());
  const std::string range = "track must be 1..100 or the chime track 254\n";
  const std::string off = "PC agent inactive; playback requests are disabled\n";
  struct Case {
    bool active;
    std::string body;
    int status;
    std::string reply;  // "" for a reply that names the missing file
  } cases[] = {
      {false, R"({"track":7})", 409, off},
      {false, R"({"track":0})", 400, range},
      {false, R"({"track":254,"file":"../x.mp3"})", 409, off},
      {true, R"({"track":0})", 400, range},
      {true, R"({"track":101})", 400, range},
      {true, R"({"track":253})", 400, range},
      {true, R"({})", 400, range},
      {true, R"({"track":254,"file":"../x.mp3"})", 400, "invalid chime file\n"},
      {true, R"({"track":254,"file":"..\\x.mp3"})", 400, "invalid chime file\n"},
      {true, R"({"track":254,"file":"a/../../x.mp3"})", 400, "invalid chime file\n"},
      {true, R"({"track":254,"file":""})", 400, "invalid chime file\n"},
      {true, R"({"track":254,"file":"  "})", 400, "invalid chime file\n"},
      {true, R"({"track":254})", 400, "invalid chime file\n"},
      {true, R"({"track":5})", 400, ""},
      {true, "", 400, "invalid JSON\n"},
      {true, "{", 400, "invalid JSON\n"},
      {true, R"({"track":"7"})", 400, "invalid JSON\n"},
      {true, R"({"track":7.5})", 400, "invalid JSON\n"},
      {true, R"({"track":7,"mac":1})", 400, "invalid JSON\n"},
  };
  for (const auto& c : cases) {
    Served s = serve(c.active ? active : inactive, "POST", "/api/v1/mp3/play-track", c.body);
    EXPECT_EQ(s.status, c.status) << c.body;
    if (c.reply.empty()) {
      // Track 5 is in range but was not written above, so the request gets as far as the file and
      // the reply has to name it.
      EXPECT_NE(s.body.find("track5.mp3"), std::string::npos) << s.body;
    } else {
      EXPECT_EQ(s.body, c.reply) << c.body;
    }
  }
  // Checked once after the whole table, which is enough because no row is an accepted request. One
  // refused row that queued a clip would show up here.
  EXPECT_FALSE(active.audio().VoicePlaying()) << "a refused request queued voice";
  EXPECT_FALSE(inactive.audio().VoicePlaying()) << "a refused request queued voice";
}

// A full voice queue answers 429 with the reason, and what was queued plays
// on; the same track again shares its decoded audio and still fits.
TEST_F(Mp3ApiTest, AFullVoiceQueueRefusesPlainly) {
  auto app = build();
  bvtest::writeAll(trackFile(7), speechMP3());
  // Track 8 gets the same bytes as track 7. Its refusal below shows that decoded audio is shared
  // by file and not by equal content.
  bvtest::writeAll(trackFile(8), speechMP3());
  auto [clip, err] = decodeAudio(trackFile(7));
  ASSERT_FALSE(err) << err.message();
  auto item = static_cast<int64_t>(sizeof(VoiceItem));
  // Room for the samples of one clip and three queue entries. Track 7 fits with its samples and
  // one entry, track 8 would need a second set of samples and is refused, and track 7 again adds
  // just an entry to the samples already held.
  app.audio().setVoiceQueueLimit(static_cast<int64_t>(clip->samples.size() * sizeof(Frame)) +
                                 3 * item);
  EXPECT_EQ(serve(app, "POST", "/api/v1/mp3/play-track", R"({"track":7})").status, 200);
  Served s = serve(app, "POST", "/api/v1/mp3/play-track", R"({"track":8})");
  EXPECT_EQ(s.status, 429);
  EXPECT_EQ(s.body, errVoiceQueueFull().message() + "\n");
  EXPECT_EQ(serve(app, "POST", "/api/v1/mp3/play-track", R"({"track":7})").status, 200);
  EXPECT_EQ(app.audio().VoiceInfo().track, 7);
  // The first request is playing and the repeat waits behind it, which makes one queued. The
  // refused track 8 must not be counted.
  EXPECT_EQ(app.audio().counters().queued, 1u);
}

// ---------------------------------------------------------------- actions

TEST_F(Mp3ApiTest, ActionsDriveTheirPlayer) {
  // The folder gets exactly two files, so from a.mp3 both a step forward and a step back that
  // wraps around end at b.mp3.
  const std::string music = dir.file("data/media/Music");
  ASSERT_FALSE(fs::mkdirAll(music));
  ASSERT_FALSE(fs::mkdirAll(tracksDir()));
  bvtest::writeAll(fs::joinPath(music, "a.mp3"), speechMP3());
  bvtest::writeAll(fs::joinPath(music, "b.mp3"),
                   bvtest::readAll(audioFixture("welcome-44100-stereo.mp3")));
  bvtest::writeAll(trackFile(7), speechMP3());
  const std::string off = "PC agent inactive; playback requests are disabled\n";

  using Prep = std::function<void(AudioEngine&)>;
  using Check = std::function<void(AudioEngine&)>;
  // Queues the clip twice, so that one plays and one waits. The stop case can then show that the
  // waiting one is dropped as well.
  Prep voice = [&](AudioEngine& a) {
    for (int i = 0; i < 2; i++) {
      Error err = a.enqueueClip(trackFile(7), Duration(0));
      // A failed ASSERT returns from this lambda alone, which is why it has to return void. The
      // case then goes on and reports its own failures too.
      ASSERT_FALSE(err) << err.message();
    }
  };
  // PauseVoice() is a toggle, so it is called exactly once here. A second call would let the voice
  // run again.
  Prep pausedVoice = [&](AudioEngine& a) {
    voice(a);
    a.PauseVoice();
  };
  Prep folder = [&](AudioEngine& a) {
    Error err =
        a.playFolderForGeneration(music, PlaylistOrder::kByName, 0, GenerationRule::kMoveOn);
    ASSERT_FALSE(err) << err.message();
  };
  Prep none = [](AudioEngine&) {};
  // The table separates the toggle from the one-way action: pause on a paused player starts it
  // again, while resume leaves a running one running. With an inactive agent, mp3/stop and
  // mp3/pause still answer 200, but mp3/resume, sd/next and sd/prev answer 409. A body that is not
  // valid is refused and must leave the player as it was.
  struct Case {
    const char* route;
    std::string body;
    bool active;
    Prep prep;
    int status;
    std::string reply;
    Check check;
  } cases[] = {
      {"mp3/stop", R"({"mac":"m"})", true, voice, 200, R"({"mac":"m","status":"ok"})",
       [](AudioEngine& a) {
         EXPECT_FALSE(a.VoicePlaying());
         EXPECT_EQ(a.counters().queued, 0u);
       }},
      {"mp3/stop", "{}", false, none, 200, R"({"mac":"","status":"ok"})", nullptr},
      {"mp3/pause", "{}", true, voice, 200, R"({"mac":"","status":"ok"})",
       [](AudioEngine& a) {
         EXPECT_TRUE(a.counters().voicePaused);
         // VoicePlaying() stays true for a paused clip, because the clip still holds its place.
         // The "playing" field of the status reply differs: it is false during a pause.
         EXPECT_TRUE(a.VoicePlaying());
       }},
      {"mp3/pause", "{}", true, pausedVoice, 200, R"({"mac":"","status":"ok"})",
       [](AudioEngine& a) { EXPECT_FALSE(a.counters().voicePaused); }},
      {"mp3/pause", "{}", false, none, 200, R"({"mac":"","status":"ok"})",
       [](AudioEngine& a) { EXPECT_TRUE(a.counters().voicePaused); }},
      {"mp3/resume", "{}", true, pausedVoice, 200, R"({"mac":"","status":"ok"})",
       [](AudioEngine& a) { EXPECT_FALSE(a.counters().voicePaused); }},
      {"mp3/resume", "{}", true, voice, 200, R"({"mac":"","status":"ok"})",
       [](AudioEngine& a) { EXPECT_FALSE(a.counters().voicePaused); }},
      {"mp3/resume", "{}", false, [](AudioEngine& a) { a.PauseVoice(); }, 409, off,
       [](AudioEngine& a) { EXPECT_TRUE(a.counters().voicePaused); }},
      {"sd/stop", R"({"mac":"s"})", true, folder, 200, R"({"mac":"s","status":"ok"})",
       [](AudioEngine& a) {
         // Stopping has to unload the playlist. A paused folder would also report that it is not
         // playing, so that check alone could not tell the two apart.
         EXPECT_FALSE(a.MusicInfo().loaded);
         EXPECT_FALSE(a.MusicPlaying());
       }},
      {"sd/pause", "{}", true, folder, 200, R"({"mac":"","status":"ok"})",
       [](AudioEngine& a) { EXPECT_TRUE(a.MusicInfo().paused); }},
      {"sd/pause", "{}", true,
       [&](AudioEngine& a) {
         // Starts the folder and pauses it, so that the request is the second toggle and has to
         // bring the music back.
         folder(a);
         a.PauseMusic();
       },
       200, R"({"mac":"","status":"ok"})", [](AudioEngine& a) { EXPECT_TRUE(a.MusicPlaying()); }},
      {"sd/next", "{}", true, folder, 200, R"({"mac":"","status":"ok"})",
       [](AudioEngine& a) { EXPECT_EQ(a.MusicInfo().name, "b.mp3"); }},
      {"sd/prev", "{}", true, folder, 200, R"({"mac":"","status":"ok"})",
       [](AudioEngine& a) { EXPECT_EQ(a.MusicInfo().name, "b.mp3"); }},
      {"sd/next", "{}", true, none, 409, "music playlist is empty\n", nullptr},
      {"sd/prev", "{}", true, none, 409, "music playlist is empty\n", nullptr},
      {"sd/next", "{}", false, none, 409, off, nullptr},
      {"sd/prev", "{}", false, none, 409, off, nullptr},
      {"sd/stop", "", true, folder, 400, "invalid JSON\n",
       [](AudioEngine& a) { EXPECT_TRUE(a.MusicPlaying()); }},
      {"mp3/stop", "[1]", true, voice, 400, "invalid JSON\n",
       [](AudioEngine& a) { EXPECT_TRUE(a.VoicePlaying()); }},
      {"mp3/pause", R"({"mac":5})", true, voice, 400, "invalid JSON\n",
       [](AudioEngine& a) { EXPECT_FALSE(a.counters().voicePaused); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body + (c.active ? " active" : " inactive"));
    // A new app for each row keeps queues and pause flags from leaking from one case into the
    // next.
    auto app = build(c.active);
    c.prep(app.audio());
    Served s = serve(app, "POST", std::string("/api/v1/") + c.route, c.body);
    EXPECT_EQ(s.status, c.status);
    // The JSON replies stand in the table without their final newline, which is added here. The
    // refusal texts already include theirs.
    EXPECT_EQ(s.body, c.reply + (c.status == 200 ? "\n" : ""));
    // A row with nullptr holds an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.check) c.check(app.audio());
    EXPECT_EQ(serve(app, "GET", std::string("/api/v1/") + c.route).header.get("Allow"), "POST");
  }

  // An action that no route binds reaches no player.
  auto app = build();
  Served s = serve(app, "POST", "/api/v1/sd/shuffle", "{}");
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, "unsupported PC agent endpoint\n");
}

TEST_F(Mp3ApiTest, VoiceStatusReportsThePauseFlagAndTheTrackNumber) {
  // 1,234,567 ms after the epoch, a value that can be written straight into the expected
  // updated_at.
  bvtest::FakeClock clock(TimePoint{} + milliseconds(1234567));
  appClock = &clock;
  auto app = build();
  bvtest::writeAll(trackFile(42), speechMP3());
  bvtest::writeAll(dir.file("data/media/Chime/track9.mp3"), speechMP3());
  AudioEngine& a = app.audio();
  auto status = [&] {
    Served s = serve(app, "GET", "/api/v1/mp3/status?mac=x");
    EXPECT_EQ(s.status, 200);
    return s.body;
  };
  // Spells out the reply byte for byte, so the order of the keys and the final newline are part of
  // what is checked.
  auto want = [](bool playing, bool paused, int track) {
    return std::string(R"({"paused":)") + (paused ? "true" : "false") + R"(,"playing":)" +
           (playing ? "true" : "false") + R"(,"track":)" + std::to_string(track) +
           R"(,"updated_at":1234567})" + "\n";
  };
  EXPECT_EQ(status(), want(false, false, 0));
  a.PauseVoice();
  EXPECT_EQ(status(), want(false, true, 0)) << "paused with nothing queued";
  // The second call undoes the first. Without it the clip queued next would start paused and the
  // status would report playing false.
  a.PauseVoice();
  ASSERT_FALSE(a.enqueueClip(trackFile(42), Duration(0)));
  EXPECT_EQ(status(), want(true, false, 42));
  a.PauseVoice();
  // Playing means that a clip is present and not paused, whereas the track number stays for as
  // long as the clip is held.
  EXPECT_EQ(status(), want(false, true, 42));
  // Stopping has to clear the pause flag together with the clip, since the next status expects the
  // following one to play unpaused.
  a.StopVoiceAll();
  // A chime named like a track still counts by its file name.
  ASSERT_FALSE(a.enqueueClip(dir.file("data/media/Chime/track9.mp3"), Duration(0)));
  EXPECT_EQ(status(), want(true, false, 9));
  EXPECT_EQ(serve(app, "POST", "/api/v1/mp3/status").header.get("Allow"), "GET");
}

// ---------------------------------------------------------------- files

TEST_F(Mp3ApiTest, DeletedTracksAreSetAsideUnderTheLocalTime) {
  // 09:30:15 UTC, chosen on the clock so that the name of the set-aside file can be computed
  // below.
  TimePoint at = sys_days{2025y / 3 / 1} + hours(9) + minutes(30) + seconds(15);
  bvtest::FakeClock clock(at);
  appClock = &clock;
  auto app = build(false);
  // These bytes are no MP3. Deleting moves the file without decoding it, so readable text can
  // stand in for a recording.
  bvtest::writeAll(trackFile(7), "seven");
  bvtest::writeAll(dir.file("data/track-names.json"), R"({"7":"Seven"})");

  Served s = serve(app, "DELETE", "/api/v1/mp3/track?track=7&mac=aa");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, R"({"mac":"aa","status":"ok","track":7})"
                    "\n");
  // The stamp is worked out with the local time of the machine that runs the test, so the test
  // holds in any time zone. Where local time is UTC it is 20250301093015, which has the 14 digits
  // checked below.
  std::tm tm = localTime(system_clock::to_time_t(at));
  std::ostringstream stamp;
  stamp << std::put_time(&tm, "%Y%m%d%H%M%S");
  ASSERT_EQ(stamp.str().size(), 14u);
  EXPECT_EQ(bvtest::readAll(trackFile(7) + ".deleted." + stamp.str()), "seven");
  EXPECT_FALSE(bvtest::exists(trackFile(7)));
  // Deleting a track leaves its name in the names file untouched.
  EXPECT_EQ(bvtest::readAll(dir.file("data/track-names.json")), R"({"7":"Seven"})");

  // Track 7 was set aside by the request above, so deleting it again finds nothing and gets the
  // same 404 as track 8, which was not written. Numbers out of range, text and a missing number
  // get 400.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* reply;
  } cases[] = {
      {"DELETE", "/api/v1/mp3/track?track=7", 404, "track not found\n"},
      {"DELETE", "/api/v1/mp3/track?track=8", 404, "track not found\n"},
      {"DELETE", "/api/v1/mp3/track?track=0", 400, "track must be 1..100\n"},
      {"DELETE", "/api/v1/mp3/track?track=101", 400, "track must be 1..100\n"},
      {"DELETE", "/api/v1/mp3/track?track=x", 400, "track must be 1..100\n"},
      {"DELETE", "/api/v1/mp3/track", 400, "track must be 1..100\n"},
      {"GET", "/api/v1/mp3/track?track=7", 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    Served r = serve(app, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.reply) << c.target;
  }
  EXPECT_EQ(serve(app, "GET", "/api/v1/mp3/track").header.get("Allow"), "DELETE");
}

// Deletions of one track within one second (an upload in between) each keep
// their copy: a name already taken gets a number after it.
TEST_F(Mp3ApiTest, DeletionsInOneSecondKeepEveryCopy) {
  // The clock is not advanced in this test, so the three deletions want the same name and have to
  // be told apart by number.
  TimePoint at = sys_days{2025y / 3 / 1} + hours(9) + minutes(30) + seconds(15);
  bvtest::FakeClock clock(at);
  appClock = &clock;
  auto app = build(false);
  std::tm tm = localTime(system_clock::to_time_t(at));
  std::ostringstream stamp;
  stamp << std::put_time(&tm, "%Y%m%d%H%M%S");
  const std::string aside = trackFile(7) + ".deleted." + stamp.str();
  const std::string copies[] = {"first", "second", "third"};
  for (const std::string& bytes : copies) {
    bvtest::writeAll(trackFile(7), bytes);
    Served s = serve(app, "DELETE", "/api/v1/mp3/track?track=7");
    ASSERT_EQ(s.status, 200) << s.body;
  }
  // The first copy keeps the plain name and numbering starts at 2. Comparing the contents shows
  // that no later deletion overwrote an earlier copy.
  EXPECT_EQ(bvtest::readAll(aside), "first");
  EXPECT_EQ(bvtest::readAll(aside + ".2"), "second");
  EXPECT_EQ(bvtest::readAll(aside + ".3"), "third");
  EXPECT_FALSE(bvtest::exists(trackFile(7)));
  EXPECT_FALSE(bvtest::exists(aside + ".4"));
}

// A server that uploads and deletes a track again and again fills no disk:
// the deletions of a track keep its ten newest copies, the oldest by the time
// in their names and then by their number, and leave alone the copies of
// other tracks and names that are no such copy.
TEST_F(Mp3ApiTest, DeletionsKeepTheTenNewestCopiesOfATrack) {
  const TimePoint start = sys_days{2025y / 3 / 1} + hours(9);
  bvtest::FakeClock clock(start);
  appClock = &clock;
  auto app = build(false);
  auto stampAt = [](TimePoint t) {
    std::tm tm = localTime(system_clock::to_time_t(t));
    std::ostringstream stamp;
    stamp << std::put_time(&tm, "%Y%m%d%H%M%S");
    return stamp.str();
  };
  // A day older than the copies made below. If one of the untouched names were taken for a copy of
  // the track, it would be the first to go.
  const std::string older = stampAt(start - hours(24));
  const std::string untouched[] = {
      trackFile(70) + ".deleted." + older,  // its name begins like track 7's
      trackFile(8) + ".deleted." + older,
      trackFile(7) + ".deleted.notastamp",
      trackFile(7) + ".deleted." + older + ".x",
  };
  ASSERT_FALSE(fs::mkdirAll(tracksDir()));
  for (const std::string& f : untouched) bvtest::writeAll(f, "kept");
  const std::string speech = speechMP3();

  struct Case {
    const char* what;
    int track;
    TimePoint first;
    Duration apart;
  } cases[] = {
      {"a minute apart", 7, start, minutes(1)},
      // Named .2 to .12 after the first: ".10" sorts before ".2" as text.
      {"all in one second", 9, start + hours(1), Duration(0)},
  };
  std::vector<std::string> kept;  // the copies the earlier cases keep
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.set(c.first);
    const std::string track = std::to_string(c.track);
    std::vector<std::string> names, uploads;
    // Twelve rounds are two more than the ten copies kept, so exactly the first two must
    // disappear.
    for (int i = 0; i < 12; i++) {
      // The length grows by one byte per round, which gives each upload bytes of its own. The
      // padding comes to 10 + i, because 10 of the 20 extra bytes are the tag header.
      uploads.push_back(mp3OfSize(speech.size() + 20 + i));
      ASSERT_EQ(serve(app, "POST", "/api/v1/mp3/send?track=" + track, formBody({file(uploads[i])}),
                      kFormType)
                    .status,
                200);
      // The clock moves before the deletion, so copy i carries the time first + i * apart.
      if (i > 0) clock.advance(c.apart);
      Served s = serve(app, "DELETE", "/api/v1/mp3/track?track=" + track);
      ASSERT_EQ(s.status, 200) << s.body;
      std::string name = trackFile(c.track) + ".deleted." + stampAt(clock.now());
      // Within one second the second deletion gets ".2" and the twelfth ".12". The eleventh
      // deletion has already removed the plain name by then, but the twelfth must not take it
      // again, as it would then look like the oldest copy.
      if (c.apart == Duration(0) && i > 0) name += "." + std::to_string(i + 1);
      names.push_back(name);
    }
    std::vector<std::string> copies;
    for (const fs::DirEntry& e : fs::listDir(tracksDir()).value()) {
      std::string path = fs::joinPath(tracksDir(), e.name);
      // The ".mp3" right after the number keeps track 70 out when track 7 is listed. The other
      // untouched names do match this prefix and are left out one by one.
      if (hasPrefix(e.name, "track" + track + ".mp3.deleted.") &&
          std::find(std::begin(untouched), std::end(untouched), path) == std::end(untouched)) {
        copies.push_back(path);
      }
    }
    std::vector<std::string> newest(names.begin() + 2, names.end());
    // The listing is compared as it comes, so it has to be in byte order. There ".10", ".11" and
    // ".12" stand before ".3", which is not the order in which the copies were made.
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(copies, newest);
    for (int i = 2; i < 12; i++) {
      // Ties each surviving name to its own upload, which a list of the right names alone would
      // not prove.
      EXPECT_EQ(bvtest::readAll(names[i]), uploads[i]) << names[i];
    }
    for (const std::string& gone : {names[0], names[1]}) {
      EXPECT_FALSE(bvtest::exists(gone)) << gone;
    }
    // Pruning the copies of track 9 must not touch the ten that the first case kept for track 7.
    for (const std::string& f : kept) EXPECT_TRUE(bvtest::exists(f)) << f;
    kept.insert(kept.end(), names.begin() + 2, names.end());
  }
  for (const std::string& f : untouched) EXPECT_EQ(bvtest::readAll(f), "kept") << f;
}

// The list has an entry for each number from 1 to 100, with 0 for a track that has no file.
TEST_F(Mp3ApiTest, TrackListingReportsEveryNumber) {
  auto app = build(false);
  bvtest::writeAll(trackFile(1), std::string(1000, 'a'));
  bvtest::writeAll(trackFile(3), std::string(333, 'c'));
  bvtest::writeAll(trackFile(100), "z");
  ASSERT_FALSE(fs::mkdirAll(trackFile(50)));  // not a file: no size
  bvtest::writeAll(dir.file("data/track-names.json"), R"({"3":"Three <3>","1":"One","9":5})");
  std::string tracks = "1000,0,333";
  // Adds the 97 numbers from 4 to 100. Track 50 counts as 0 because a folder stands in its place,
  // and just the one-byte track 100 has a size.
  for (int n = 4; n <= 100; n++) tracks += n == 100 ? ",1" : ",0";
  Served s = serve(app, "GET", "/api/v1/esp/mp3-tracks?mac=m");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, R"({"connected":true,"count":100,"error":"","mac":"m","max_tracks":100,)"
                    R"("names":{"1":"One","3":"Three \u003c3\u003e"},"track1_bytes":1000,)"
                    R"("track2_bytes":0,"tracks":[)" +
                        tracks + "]}\n");
  EXPECT_EQ(serve(app, "POST", "/api/v1/esp/mp3-tracks").header.get("Allow"), "GET");
}

// ---------------------------------------------------------------- names

TEST_F(Mp3ApiTest, NamesAreStoredTrimmedInByteOrder) {
  auto app = build(false);
  const std::string names = dir.file("data/track-names.json");
  const std::string refused = "track_no must be 1..100 and name at most 100 characters\n";
  std::string hangul33, hangul34;
  // 33 of these characters take 99 bytes and 34 take 102. The longer name is refused although it
  // has only 34 characters, which shows that the limit of 100 counts bytes.
  for (int i = 0; i < 33; i++) hangul33 += "\xEA\xB0\x80";  // U+AC00, 3 bytes
  hangul34 = hangul33 + "\xEA\xB0\x80";
  // The steps build on one another, since file is the content after all steps so far, and moving
  // one changes what later ones expect. Keys sort as text, so "10" and "100" stand before "5". A
  // blank or missing name removes the entry. A blank, 99 letters and a blank make 101 bytes and
  // are refused, so the length is checked before trimming.
  struct Step {
    std::string body;
    int status;
    std::string file;  // the file afterwards
  } steps[] = {
      {R"({"track_no":5,"name":"  Opening  "})", 200, R"({"5":"Opening"})"},
      {R"({"track_no":10,"name":"<Ten> & more"})", 200,
       R"({"10":"\u003cTen\u003e \u0026 more","5":"Opening"})"},
      {R"({"track_no":100,"name":"x"})", 200,
       R"({"10":"\u003cTen\u003e \u0026 more","100":"x","5":"Opening"})"},
      {R"({"track_no":10,"name":"\t"})", 200, R"({"100":"x","5":"Opening"})"},
      {R"({"track_no":1,"name":")" + std::string(101, 'a') + "\"}", 400,
       R"({"100":"x","5":"Opening"})"},
      {R"({"track_no":1,"name":")" + std::string(100, 'a') + "\"}", 200,
       R"({"1":")" + std::string(100, 'a') + R"(","100":"x","5":"Opening"})"},
      {R"({"track_no":2,"name":")" + hangul34 + "\"}", 400,
       R"({"1":")" + std::string(100, 'a') + R"(","100":"x","5":"Opening"})"},
      {R"({"track_no":2,"name":" )" + std::string(99, 'b') + " \"}", 400,
       R"({"1":")" + std::string(100, 'a') + R"(","100":"x","5":"Opening"})"},
      {R"({"track_no":1,"name":"   "})", 200, R"({"100":"x","5":"Opening"})"},
      {R"({"track_no":2,"name":")" + hangul33 + "\"}", 200,
       R"({"100":"x","2":")" + hangul33 + R"(","5":"Opening"})"},
      {R"({"track_no":5})", 200, R"({"100":"x","2":")" + hangul33 + R"("})"},
      {R"({"track_no":0,"name":"x"})", 400, R"({"100":"x","2":")" + hangul33 + R"("})"},
      {R"({"track_no":101,"name":"x"})", 400, R"({"100":"x","2":")" + hangul33 + R"("})"},
      {R"({"track_no":"3","name":"x"})", 400, R"({"100":"x","2":")" + hangul33 + R"("})"},
      {R"({"track_no":3,"name":3})", 400, R"({"100":"x","2":")" + hangul33 + R"("})"},
      {"", 400, R"({"100":"x","2":")" + hangul33 + R"("})"},
  };
  for (const auto& st : steps) {
    Served s = serve(app, "POST", "/api/v1/esp/mp3-track-name", st.body);
    EXPECT_EQ(s.status, st.status) << st.body;
    // A wrong number, a name that is too long, a value of the wrong type and an empty body share
    // one refusal text.
    EXPECT_EQ(s.body, st.status == 200 ? std::string(R"({"status":"ok"})") + "\n" : refused)
        << st.body;
    // Read after refused steps too, where the file must be exactly what the step before left.
    EXPECT_EQ(bvtest::readAll(names), st.file) << st.body;
  }
  EXPECT_EQ(leftovers(dataDir()), std::vector<std::string>{});
}

TEST_F(Mp3ApiTest, AnUnreadableOrInvalidNamesFileCountsAsEmpty) {
  auto app = build(false);
  const std::string names = dir.file("data/track-names.json");
  // The first five rows hold no single JSON object and count as having no names. The last row is a
  // valid object, so just its entries without a string value are dropped. The key "x" is kept
  // although it is no track number.
  struct Case {
    const char* before;
    const char* listed;  // names in the listing
    const char* after;   // the file after naming track 4 "d"
  } cases[] = {
      {"not json", "{}", R"({"4":"d"})"},
      {"", "{}", R"({"4":"d"})"},
      {"null", "{}", R"({"4":"d"})"},
      {"[1,2]", "{}", R"({"4":"d"})"},
      {R"({"1":"a"} {"2":"b"})", "{}", R"({"4":"d"})"},
      {R"({"1":"a","2":7,"3":null,"x":"y","4":"old"})", R"({"1":"a","4":"old","x":"y"})",
       R"({"1":"a","4":"d","x":"y"})"},
  };
  // An invalid file is kept aside before it is replaced, each under a name
  // of its own.
  std::vector<std::string> keptAside;
  for (const auto& c : cases) {
    bvtest::writeAll(names, c.before);
    std::string listing = serve(app, "GET", "/api/v1/esp/mp3-tracks").body;
    // The comma after the expected object makes the match cover the whole of it, so an extra name
    // in the listing would be noticed.
    EXPECT_NE(listing.find(std::string(R"("names":)") + c.listed + ","), std::string::npos)
        << c.before << ": " << listing.substr(0, 200);
    EXPECT_EQ(
        serve(app, "POST", "/api/v1/esp/mp3-track-name", R"({"track_no":4,"name":"d"})").status,
        200);
    EXPECT_EQ(bvtest::readAll(names), c.after) << c.before;
    // An empty listing marks the rows whose file is invalid, in the order in which the name
    // changes put them aside.
    if (std::string(c.listed) == "{}") keptAside.push_back(c.before);
  }
  ASSERT_EQ(keptAside.size(), 5u);
  for (size_t i = 0; i < keptAside.size(); i++) {
    // The first file goes to ".bad" and the later ones to ".bad.2" up to ".bad.5", so index 1
    // gives ".2".
    std::string bad = names + ".bad" + (i == 0 ? "" : "." + std::to_string(i + 1));
    EXPECT_EQ(bvtest::readAll(bad), keptAside[i]) << bad;
  }
  // The sixth row was a valid object, so replacing its file must not have left a copy.
  EXPECT_FALSE(bvtest::exists(names + ".bad.6"));

  // A names file that cannot be read (here a folder) lists as empty, and
  // is not replaced.
  std::filesystem::remove(names);
  // Creating "x" inside turns the names path itself into a folder that is not empty.
  ASSERT_FALSE(fs::mkdirAll(fs::joinPath(names, "x")));
  EXPECT_NE(serve(app, "GET", "/api/v1/esp/mp3-tracks").body.find(R"("names":{},)"),
            std::string::npos);
  Served s = serve(app, "POST", "/api/v1/esp/mp3-track-name", R"({"track_no":4,"name":"d"})");
  EXPECT_EQ(s.status, 500);
  EXPECT_NE(s.body.find("track-names.json"), std::string::npos) << s.body;
  EXPECT_EQ(leftovers(dataDir()), std::vector<std::string>{});
}

// A names file that exists but cannot be read at the moment (a scanner or a
// backup tool holding it) still holds every other name: a name change
// answers 500 with the reason and leaves it as it is, and the listing shows
// no names meanwhile.
TEST_F(Mp3ApiTest, ANamesFileThatCannotBeReadIsLeftAsItIs) {
  auto app = build(false);
  const std::string names = dir.file("data/track-names.json");
  const std::string kept = R"({"1":"One","2":"Two"})";
  // Counts the ways of blocking the read that worked here. Either one is enough to test the rule,
  // and whyNot collects the reasons for those that did not.
  int blocked = 0;
  std::string whyNot;

  // Held open by another program that shares no reading.
  bvtest::writeAll(names, kept);
  {
    // The block lasts until the end of this scope. It has to be gone before the check after the
    // scope, which reads the file itself.
    bvtest::ReadBlock block(names);
    if (block.whyNot().empty()) {
      blocked++;
      EXPECT_NE(serve(app, "GET", "/api/v1/esp/mp3-tracks").body.find(R"("names":{},)"),
                std::string::npos);
      Served s = serve(app, "POST", "/api/v1/esp/mp3-track-name", R"({"track_no":4,"name":"d"})");
      EXPECT_EQ(s.status, 500) << s.body;
      EXPECT_NE(s.body.find("track-names.json"), std::string::npos) << s.body;
    } else {
      whyNot += "a read block: " + block.whyNot() + "; ";
    }
  }
  EXPECT_EQ(bvtest::readAll(names), kept);

  // A link that leads to itself: the name exists, nothing can be read.
  std::filesystem::remove(fs::toPath(names));
  if (std::string err = bvtest::makeSymlink(names, names); err.empty()) {
    blocked++;
    Served s = serve(app, "POST", "/api/v1/esp/mp3-track-name", R"({"track_no":4,"name":"d"})");
    EXPECT_EQ(s.status, 500) << s.body;
    EXPECT_NE(s.body.find("track-names.json"), std::string::npos) << s.body;
    // The name must still be a link. A server that wrote a new file over it would have turned it
    // into a plain one.
    EXPECT_TRUE(fs::isLink(names).value());
  } else {
    whyNot += "a link loop: " + err + "; ";
  }
  // Setting a file aside is for content that was read and found invalid. One that could not be
  // read must not be moved to ".bad".
  EXPECT_FALSE(bvtest::exists(names + ".bad"));
  EXPECT_EQ(leftovers(dataDir()), std::vector<std::string>{});
  // Reported as skipped and not as passed when neither way worked, since the refusals above were
  // then not exercised.
  if (blocked == 0) GTEST_SKIP() << "no way to make a file unreadable here: " << whyNot;
}

}  // namespace
}  // namespace bv
