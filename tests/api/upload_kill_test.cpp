// A process killed while it stores uploaded voice tracks and names them
// leaves every file loadable: the track is absent or one of the uploads,
// whole; the names file holds one of the names; the configuration keeps the
// installation's identity.
#include <chrono>
#include <cstdio>
#include <string>

#include "api/mp3_api.h"
#include "api/voice_fixture.h"
#include "api/voice_track_store.h"
#include "support/platform.h"
#include "support/soak.h"

namespace bv {
namespace {

using namespace vtest;

// A real MP3 grown to `size` bytes by an ID3v2 tag of padding in front of it
// (decoders skip it): the write of a large upload takes a larger share of
// the request than its decoding.
std::string paddedMP3(const std::string& mp3, size_t size) {
  size_t pad = size - 10 - mp3.size();
  std::string tag = std::string("ID3\x03\x00\x00", 6);
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((pad >> shift) & 0x7f);
  return tag + std::string(pad, '\0') + mp3;
}

using UploadKill = VoiceAgentTest;

// Half the kills land at a random moment of the helper's first or second
// upload, the other half as soon as the upload's validation file (or its
// temporary file) appears (support/soak.h).
TEST_F(UploadKill, AKilledUploadLeavesTheTrackAbsentOrWhole) {
  constexpr int kTrack = 7;
  const std::string uploads[2] = {
      paddedMP3(bvtest::readAll(audioFixture("speech-44100-mono.mp3")), 500000),
      bvtest::readAll(audioFixture("welcome-44100-stereo.mp3"))};
  ASSERT_NE(uploads[0], uploads[1]);
  const std::string files[2] = {dir.file("upload0.mp3"), dir.file("upload1.mp3")};
  for (int i = 0; i < 2; ++i) bvtest::writeAll(files[i], uploads[i]);
  auto app = build(false);
  ASSERT_TRUE(app);
  // The configuration as stored (the fixture's device number is the agent's
  // alone).
  const Config original = loadConfig(path).value();
  ASSERT_FALSE(original.agentID.empty());
  const std::string track = trackFile(kTrack);
  const std::string validation = fs::joinPath(tracksDir(), "track7.validate.mp3");

  // Under Wine a process takes most of a second to start and end: fewer
  // kills there.
  bvtest::KillLoop loop(BV_TEST_HELPER_EXE, bvtest::underWine() ? 12 : 30, std::chrono::seconds(20),
                        6);
  int cut[2] = {0, 0};      // random, aimed kills after which a validation file remained
  int held[3] = {0, 0, 0};  // kills after which the track was upload 0, upload 1, absent
  auto validating = [&validation] {
    return fs::lexists(validation).value() || fs::lexists(validation + ".tmp").value();
  };
  while (loop.more()) {
    const bool aimed = loop.nextAimed();
    for (const std::string& left : {validation, validation + ".tmp"}) {
      if (fs::lexists(left).value()) {
        ASSERT_FALSE(fs::removeFile(left));
      }
    }
    ASSERT_NO_FATAL_FAILURE(loop.kill(
        {"track-upload-loop", path, std::to_string(kTrack), "upload ", files[0], files[1]},
        validating, "write the validation file"));
    SCOPED_TRACE("after kill " + std::to_string(loop.kills()));

    // The track under its own name is whole.
    int which = 2;
    if (fs::lexists(track).value()) {
      const std::string now = bvtest::readAll(track);
      which = now == uploads[0] ? 0 : now == uploads[1] ? 1 : -1;
      ASSERT_NE(which, -1) << "a track of " << now.size() << " bytes that is no upload";
    }
    ++held[which];
    if (validating()) ++cut[aimed];
    // The names file loads and names the track after one of the uploads.
    auto [names, namesErr] = VoiceTrackStore(dataDir()).loadNames();
    ASSERT_FALSE(namesErr) << namesErr.message();
    EXPECT_FALSE(names.invalid);
    if (auto it = names.names.find(std::to_string(kTrack)); it != names.names.end()) {
      const std::string name = it->second.isString() ? it->second.asString() : "";
      EXPECT_TRUE(name == "upload 0" || name == "upload 1") << name;
    }
    // The listings an agent starting now serves.
    for (const char* listing : {"/api/v1/esp/mp3-tracks", "/api/v1/sd/index"}) {
      Served s = serve(app, "GET", listing);
      EXPECT_EQ(s.status, 200) << listing << ": " << s.body;
    }
    // The configuration, which the uploads never write, keeps the identity.
    auto [cfgNow, cfgErr] = loadConfig(path);
    ASSERT_FALSE(cfgErr) << cfgErr.message();
    EXPECT_EQ(cfgNow.agentID, original.agentID);
    EXPECT_EQ(cfgNow.token, original.token);
    EXPECT_EQ(cfgNow.deviceNumber, original.deviceNumber);
    EXPECT_EQ(cfgNow.serverURL, original.serverURL);
  }
  std::printf(
      "%d kills (first upload %lld us); a validation file remained after %d random and %d aimed "
      "ones; the track was upload 0 after %d, upload 1 after %d, absent after %d\n",
      loop.kills(), static_cast<long long>(loop.firstSave().count()), cut[0], cut[1], held[0],
      held[1], held[2]);
  bvtest::reportKills("track uploads", loop.kills());
  EXPECT_GE(loop.kills(), loop.fewest());
  EXPECT_GT(held[0] + held[1], 0) << "no upload ever reached the track";
  EXPECT_GT(cut[0] + cut[1], 0) << "no kill landed while an upload was being written";
}

}  // namespace
}  // namespace bv
