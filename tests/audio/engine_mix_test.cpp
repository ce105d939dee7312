// The pull: exact PCM out of short synthetic clips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "engine_support.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;
using bv::floatToPCM16;

TEST(AudioMix, FloatToPCM16ClampsAndTruncates) {
  struct Case {
    double in;
    int16_t out;
  } cases[] = {
      {1.7, 32767},   {-1.2, -32767}, {1.0, 32767}, {-1.0, -32767},   {0.5, 16383},
      {-0.5, -16383}, {0.0, 0},       {1e-9, 0},    {0.99999, 32766},
  };
  for (const auto& c : cases) EXPECT_EQ(floatToPCM16(c.in), c.out) << c.in;
}

TEST(AudioMix, PullsOfLessThanAFrameAndPartialFrames) {
  EngineRig e;
  e.table.add("/m/a.wav", constClip("a.wav", 100, 0.5));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn));

  uint8_t buf[10];
  // The fill pattern shows which bytes a Read has written. It must survive whole after the 3-byte
  // request, and in the last two bytes after the 10-byte one.
  std::memset(buf, 0xAB, sizeof buf);
  auto [n3, err3] = e->Read(buf, 3);
  EXPECT_EQ(n3, 0u);
  EXPECT_FALSE(err3);
  for (uint8_t b : buf) EXPECT_EQ(b, 0xAB);
  EXPECT_EQ(e->counters().musicPos, 0);

  // Ten bytes hold two whole frames of four bytes, so 8 is returned and the music moves by two
  // frames. The remaining two bytes belong to the caller and stay as they were.
  auto [n10, err10] = e->Read(buf, 10);
  EXPECT_EQ(n10, 8u);
  EXPECT_FALSE(err10);
  EXPECT_EQ(buf[8], 0xAB);
  EXPECT_EQ(buf[9], 0xAB);
  EXPECT_EQ(e->counters().musicPos, 2);
  // 0.5 at music volume 70 is 0.35 of full scale, little-endian.
  int16_t v = floatToPCM16(0.35);
  // 0.35 × 32767 is 11468.45, cut to 11468 or 0x2CCC, so the buffer starts with CC and then 2C.
  EXPECT_EQ(v, 11468);
  EXPECT_EQ(buf[0], v & 0xFF);
  EXPECT_EQ(buf[1], (v >> 8) & 0xFF);
}

TEST(AudioMix, LayersSumBeforeTheClamp) {
  EngineRig e;
  // Full volumes leave the sums at 1.0 + 0.7 = 1.7 on the left and -0.6 - 0.6 = -1.2 on the right.
  // Both lie outside the range, so a missing clamp after the addition would show on either
  // channel.
  e->SetVolumes(100, 100, 255);
  e.table.add("/m/loud.wav", constClip("loud.wav", 10, 1.0, -0.6));
  e.table.add("/w/loud.wav", constClip("loud.wav", 10, 0.7, -0.6));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/loud.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn));
  ASSERT_FALSE(
      e->playWN2ForGeneration("/w/loud.wav", "WhiteNoise/loud.wav", 0, GenerationRule::kMoveOn));
  auto out = pull(*e, 4);
  for (const auto& s : out) EXPECT_EQ(s, (Sample{32767, -32767}));
}

// Music 0.5 at volume 70 with a silent voice: what is heard is the music
// alone, ducked while voice is active.
TEST(AudioMix, MusicIsDuckedWhileVoiceIsActiveIncludingGaps) {
  // For a duck value of 128 the music is 0.35 × 128 / 255 = 0.1757 of full scale, which is 5756 as
  // PCM. 255 means no ducking and 0 means mute.
  struct Case {
    int64_t duck;
    int16_t ducked;
  } cases[] = {{128, 5756}, {255, 11468}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duck);
    EngineRig e;
    e->SetVolumes(80, 70, c.duck);
    e.table.add("/m/a.wav", constClip("a.wav", 100000, 0.5));
    ASSERT_FALSE(
        e->playSingleMusicForGeneration("/m/a.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn));
    auto [gen, genErr] = e->CurrentGeneration();
    ASSERT_FALSE(genErr);
    // Two 10-frame items, 441 silent frames (10 ms) after each.
    ASSERT_FALSE(
        e->enqueueDecodedSequence(clips({constClip("v1", 10, 0.0), constClip("v2", 10, 0.0)}), 10ms,
                                  VoicePlace::kBehind, gen, nullptr));
    // Pulling 97 frames at a time puts the buffer edges inside items and gaps, so the ducking must
    // carry over from one Read to the next.
    auto out = pull(*e, 1000, 97);
    EXPECT_EQ(floatToPCM16(0.5 * (0.7 * (static_cast<double>(c.duck) / 255.0))), c.ducked);
    // 10 + 441 + 10 ducked frames; full level from the first frame after the
    // last voice sample although a 441-frame gap is still pending.
    EXPECT_EQ(runOf(out, 0, mono(c.ducked)), c.duck == 255 ? 1000u : 461u);
    // The voice part takes 461 of the 1000 frames and leaves 539 at full level. With a duck value
    // of 255 both levels are equal, which is why the first run then covers all 1000.
    EXPECT_EQ(runOf(out, 461, mono(11468)), 539u);
    // The gap after the last item is kept whole: idle frames do not use it up, and it does not
    // duck the music.
    EXPECT_EQ(e->counters().gapFrames, 441);
  }
}

TEST(AudioMix, InstantBlockMutesMusicExceptDuringItsLeadIn) {
  EngineRig e;
  e.table.add("/m/a.wav", constClip("a.wav", 100000, 0.5));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn));
  e.table.add("/v/track1.mp3", constClip("track1.mp3", 10, 0.0));
  ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));
  // Behind the announcement: a 10 ms lead-in, two items 10 ms apart.
  bv::AudioEngineTestAccess::queueInstant(
      *e, clips({constClip("instant-1.mp3", 10, 0.0), constClip("instant-2.mp3", 10, 0.0)}), 10ms,
      10ms);
  // The voice clips are silent, so the output shows the music level alone. The sections are 10 +
  // 441 ducked frames, 10 + 441 + 10 muted ones and the last 88 at full level.
  auto out = pull(*e, 1000, 128);
  size_t at = 0;
  EXPECT_EQ(runOf(out, at, mono(5756)), 10u + 441u);  // announcement, then the lead-in
  at += 451;
  EXPECT_EQ(runOf(out, at, mono(0)), 10u + 441u + 10u);  // both items and the gap between
  at += 461;
  EXPECT_EQ(runOf(out, at, mono(11468)), 1000u - at);
}

TEST(AudioMix, InstantBlockOnIdleVoiceStartsAtOnceAndMutes) {
  EngineRig e;
  e.table.add("/m/a.wav", constClip("a.wav", 1000, 0.5));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn));
  // The lead-in only separates the block from voice before it. Nothing is playing here, so the 3
  // s, or 132300 frames, are skipped and the first frame is already the clip.
  bv::AudioEngineTestAccess::queueInstant(*e, clips({constClip("instant-1.mp3", 20, 0.25)}), 0s,
                                          3s);
  auto out = pull(*e, 30);
  // Voice at 80: 0.25 × 0.8 = 0.2 of full scale; no music under it.
  EXPECT_EQ(runOf(out, 0, mono(floatToPCM16(0.2))), 20u);
  EXPECT_EQ(runOf(out, 20, mono(11468)), 10u);
}

TEST(AudioMix, WN2LoopsWithoutASeamAtFullLevelUnderVoiceAndPausedMusic) {
  EngineRig e;
  e.table.add("/w/rain.wav", valuesClip("rain.wav", {0.1, 0.2, 0.3}));
  e.table.add("/m/a.wav", constClip("a.wav", 100, 0.5));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn));
  // Pausing comes after the play call because starting music clears the pause.
  e->PauseMusic();
  ASSERT_FALSE(
      e->playWN2ForGeneration("/w/rain.wav", "WhiteNoise/rain.wav", 0, GenerationRule::kMoveOn));
  e.table.add("/v/track2.mp3", constClip("track2.mp3", 100, 0.0));
  ASSERT_FALSE(e->enqueueClip("/v/track2.mp3", 0s));

  // Eight frames in pulls of five make the three-frame clip wrap in the middle of a buffer as well
  // as between two. The active voice would reveal any ducking of WN2.
  auto out = pull(*e, 8, 5);
  const double values[] = {0.1, 0.2, 0.3};
  std::vector<Sample> want;
  for (int i = 0; i < 8; i++) want.push_back(mono(floatToPCM16(values[i % 3])));
  EXPECT_EQ(out, want);
  EXPECT_EQ(want[0], mono(3276));
  EXPECT_EQ(want[2], mono(9830));
  EXPECT_EQ(e->counters().musicPos, 0);  // paused music does not move

  // A schedule override replaces the WN2 volume; SetWN2Volume alone does not.
  e->SetWN2Volume(50);
  auto [gen, err] = e->CurrentGeneration();
  ASSERT_FALSE(err);
  // -1 leaves the music and duck overrides unset. The WN2 override of 20 wins over the volume of
  // 50 set just before: the sample is 0.3 × 0.2, PCM 1966, and not 0.3 × 0.5, PCM 4915.
  ASSERT_TRUE(e->SetScheduleVolumesForGeneration(gen, -1, -1, 20));
  auto next = pull(*e, 1);  // wn2Pos is 8: the third value
  EXPECT_EQ(next[0], mono(floatToPCM16(0.3 * 0.2)));
}

TEST(AudioMix, GapOfTwoSecondsIsExactly88200SilentFrames) {
  EngineRig e;
  e->SetVolumes(100, 70, 128);
  int done = 0;
  auto [gen, genErr] = e->CurrentGeneration();
  ASSERT_FALSE(genErr);
  ASSERT_FALSE(e->enqueueDecodedSequence(
      clips({constClip("track1.mp3", 2, 0.5), constClip("track2.mp3", 2, 0.5),
             constClip("track3.mp3", 2, 0.5)}),
      2s, VoicePlace::kBehind, gen, [&] { done++; }));

  // Two seconds at 44100 frames each are 88200, so the items start at 0, 88202 and 176404. Any
  // frame lost or added in a gap would shift the later items and fail the comparison.
  const size_t total = 2 + 88200 + 2 + 88200 + 2;
  auto out = pull(*e, total, 4096);
  std::vector<Sample> want(total, mono(0));
  for (size_t at : {size_t{0}, size_t{88202}, size_t{176404}}) {
    want[at] = want[at + 1] = mono(16383);
  }
  EXPECT_EQ(out, want);
  EXPECT_EQ(done, 0);  // the last frame is out, the end is seen with the next one

  pull(*e, 1);
  EXPECT_EQ(done, 1);
  auto c = e->counters();
  EXPECT_EQ(c.gapFrames, 88200);  // the trailing gap stays pending
  EXPECT_TRUE(c.hasVoiceEnd);
  EXPECT_FALSE(e->VoicePlaying());

  // A clip queued later waits out that pending gap first.
  e.table.add("/v/track9.mp3", constClip("track9.mp3", 1, 0.5));
  ASSERT_FALSE(e->enqueueClip("/v/track9.mp3", 0s));
  // The clip was queued with a gap of its own of zero, yet the 88200 frames left by the sequence
  // before come first. One frame more reaches the clip.
  auto later = pull(*e, 88201);
  EXPECT_EQ(runOf(later, 0, mono(0)), 88200u);
  EXPECT_EQ(later.back(), mono(16383));
}

TEST(AudioMix, DurationsBecomeFramesByTruncation) {
  EXPECT_EQ(bv::durationFrames(2s), 88200);
  EXPECT_EQ(bv::durationFrames(2500ms), 110250);
  EXPECT_EQ(bv::durationFrames(10ms), 441);
  // 22,675 ns × 44100 is 0.99997 of a frame. Rounding to the nearest frame would give 1 here.
  EXPECT_EQ(bv::durationFrames(std::chrono::nanoseconds(22'675)), 0);  // just under a frame
  EXPECT_EQ(bv::durationFrames(0s), 0);
}

TEST(AudioMix, ArmedUpdateSilencesAndFreezesEveryPosition) {
  EngineRig e;
  e.table.add("/m/a.wav", constClip("a.wav", 100000, 0.5));
  e.table.add("/w/rain.wav", valuesClip("rain.wav", {0.1, 0.2, 0.3}));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn));
  ASSERT_FALSE(
      e->playWN2ForGeneration("/w/rain.wav", "WhiteNoise/rain.wav", 0, GenerationRule::kMoveOn));
  auto [gen, genErr] = e->CurrentGeneration();
  ASSERT_FALSE(genErr);
  ASSERT_FALSE(e->enqueueDecodedSequence(clips({constClip("v", 5, 0.0)}), 1s, VoicePlace::kBehind,
                                         gen, nullptr));
  // The counts that follow come from these 104 frames: 104 - 5 leaves 99 idle ones, and WN2, three
  // frames long, stands at 104 mod 3 = 2.
  pull(*e, 104);  // 5 voice frames, then 99 idle frames with a 1 s gap pending
  auto before = e->counters();
  EXPECT_EQ(before.voiceIdleFrames, 99);
  EXPECT_EQ(before.gapFrames, 44100);
  EXPECT_EQ(before.wn2Pos, 2);

  // Arming succeeds although music and WN2 play and a gap is pending; none of these counts as busy
  // once the voice has ended.
  ASSERT_TRUE(e->ArmUpdateIfIdle());
  auto silent = pull(*e, 5000, 333);
  EXPECT_EQ(runOf(silent, 0, mono(0)), 5000u);
  auto frozen = e->counters();
  EXPECT_EQ(frozen.musicPos, before.musicPos);
  EXPECT_EQ(frozen.wn2Pos, before.wn2Pos);
  EXPECT_EQ(frozen.gapFrames, before.gapFrames);
  EXPECT_EQ(frozen.voiceIdleFrames, before.voiceIdleFrames);

  e->DisarmUpdate();
  auto resumed = pull(*e, 1);
  // Music 0.35 plus the WN2 frame that was next (index 104 mod 3 = 2: 0.3).
  EXPECT_EQ(resumed[0], mono(floatToPCM16(0.5 * 0.7 + 0.3)));
  EXPECT_EQ(e->counters().musicPos, before.musicPos + 1);
}

TEST(AudioMix, DeactivationSilencesAndForgetsPlayback) {
  EngineRig e;
  e.table.add("/m/a.wav", constClip("a.wav", 1000, 0.5));
  e.table.add("/w/rain.wav", constClip("rain.wav", 1000, 0.5));
  e.table.add("/v/track4.mp3", constClip("track4.mp3", 1000, 0.5));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn));
  ASSERT_FALSE(
      e->playWN2ForGeneration("/w/rain.wav", "WhiteNoise/rain.wav", 0, GenerationRule::kMoveOn));
  ASSERT_FALSE(e->enqueueClip("/v/track4.mp3", 0s));
  uint64_t gen = e->counters().playGeneration;

  e->SetEnabled(false);
  EXPECT_EQ(runOf(pull(*e, 100), 0, mono(0)), 100u);
  // Switching off moves the generation on, so work still holding the old number can be recognised
  // as outdated after the engine is enabled again.
  EXPECT_EQ(e->counters().playGeneration, gen + 1);
  EXPECT_FALSE(e->MusicInfo().loaded);
  EXPECT_FALSE(e->WN2Info().playing);
  EXPECT_FALSE(e->VoicePlaying());

  // Enabling again starts nothing.
  e->SetEnabled(true);
  EXPECT_EQ(runOf(pull(*e, 100), 0, mono(0)), 100u);
}

// The folder name is compared without regard to case, and WhiteNoise takes its own music volume of
// 40 in place of 70. An override replaces either one; 0 is a real level, and only -1 means unset.
TEST(AudioMix, MusicLevelFollowsFolderAndScheduleOverride) {
  struct Case {
    const char* folder;
    int64_t override;
    int64_t level;
  } cases[] = {
      {"WhiteNoise", -1, 40}, {"whitenoise", -1, 40}, {"WHITENOISE", -1, 40},
      {"Music", -1, 70},      {"WhiteNoise", 25, 25}, {"Music", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + std::to_string(c.override));
    TempDir dir;  // one each: folder names may differ only in case
    std::string folder = dir.file(c.folder);
    bv::fs::mkdirAll(folder);
    writeAll(bv::fs::joinPath(folder, "a.wav"), "x");
    EngineRig e;
    e->SetWNVolumes(40, 100);
    e.table.add(bv::fs::joinPath(folder, "a.wav"), constClip("a.wav", 100, 0.5));
    auto [gen, genErr] = e->CurrentGeneration();
    ASSERT_FALSE(genErr);
    // The play keeps the current generation so that the schedule call below still matches gen.
    // Moving it on would make that call refer to an outdated generation.
    ASSERT_FALSE(e->playFolderForGeneration(folder, PlaylistOrder::kByName, gen,
                                            GenerationRule::kKeepCurrent));
    ASSERT_TRUE(e->SetScheduleVolumesForGeneration(gen, c.override, -1, -1));
    EXPECT_EQ(pull(*e, 1)[0], mono(floatToPCM16(0.5 * (static_cast<double>(c.level) / 100.0))));
  }
}

TEST(AudioMix, TrackEndWithoutLoopLeavesNoMusic) {
  EngineRig e;
  e.table.add("/media/Music/a.wav", constClip("a.wav", 3, 0.5));
  ASSERT_FALSE(e->playSingleMusicForGeneration("/media/Music/a.wav", Repeat::kOnce, 0,
                                               GenerationRule::kMoveOn));
  auto info = e->MusicInfo();
  EXPECT_EQ(info.name, "a.wav");
  EXPECT_EQ(info.folder, "Music");
  EXPECT_TRUE(info.loaded);

  // Three frames of audio are followed by silence in the same Read. The end also clears the name,
  // the folder and the playlist, so Next has nothing to step to.
  auto out = pull(*e, 5);
  EXPECT_EQ(runOf(out, 0, mono(11468)), 3u);
  EXPECT_EQ(runOf(out, 3, mono(0)), 2u);
  info = e->MusicInfo();
  EXPECT_FALSE(info.loaded);
  EXPECT_EQ(info.name, "");
  EXPECT_EQ(info.folder, "");
  EXPECT_FALSE(info.autoPlay);
  EXPECT_EQ(e->Next().message(), "music playlist is empty");
}

// The loop plays the clip it holds again: the file is decoded once.
TEST(AudioMix, LoopedSingleFilePlaysItsClipAgainAtEachEnd) {
  EngineRig e;
  e.table.add("/m/a.wav", valuesClip("a.wav", {0.1, 0.2}));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kLoop, 0, GenerationRule::kMoveOn));
  // Six frames are three passes over the two-frame clip, with no silent frame at the joins.
  auto out = pull(*e, 6);
  for (size_t i = 0; i < out.size(); i++) {
    EXPECT_EQ(out[i], mono(floatToPCM16((i % 2 == 0 ? 0.1 : 0.2) * 0.7))) << i;
  }
  EXPECT_EQ(e.table.calls().size(), 1u);
}

}  // namespace
}  // namespace bvtest
