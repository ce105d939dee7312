// The voice queue: sequences, stops, priority, generations, pause, arming.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "engine_support.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;
using bv::floatToPCM16;

// Voice at full volume so a clip value v is heard as floatToPCM16(v).
struct VoiceRig : EngineRig {
  // The three levels are voice, music and duck. With voice at 100 the gain is 1, so 0.1 comes out
  // as 0.1 * 32767 = 3276.7, cut to 3276; the literal sample values in these tests are worked out
  // this way.
  VoiceRig() { engine->SetVolumes(100, 70, 128); }
  // Works only while the engine is active and not armed, because CurrentGeneration is refused
  // otherwise. Tests that go past that point keep an earlier value or read
  // counters().playGeneration.
  uint64_t gen() {
    auto [g, err] = engine->CurrentGeneration();
    EXPECT_FALSE(err);
    return g;
  }
};

// Stops in the middle of the first of two clips, so both the rest of track1 and the untouched
// track2 have to vanish together.
TEST(AudioVoice, StopCurrentVoiceDropsTheSequenceAndGoesOnWithTheNext) {
  VoiceRig e;
  int aDone = 0;
  ASSERT_FALSE(e->enqueueDecodedSequence(
      clips({constClip("track1.mp3", 10, 0.1), constClip("track2.mp3", 10, 0.2)}), 0s,
      VoicePlace::kBehind, e.gen(), [&] { aDone++; }));
  ASSERT_FALSE(e->enqueueDecodedSequence(clips({constClip("track3.mp3", 4, 0.3)}), 0s,
                                         VoicePlace::kBehind, e.gen(), nullptr));
  // Taken after both sequences are queued, so the differences below come from the pull and the
  // stop alone.
  auto start = e->counters();
  EXPECT_EQ(runOf(pull(*e, 3), 0, mono(3276)), 3u);
  EXPECT_EQ(e->VoiceInfo().track, 1);

  e->StopCurrentVoice();
  auto c = e->counters();
  // The stop moves the instant epoch but not the play generation, so work queued under the current
  // generation, such as track3, stays valid.
  EXPECT_EQ(c.instantEpoch, start.instantEpoch + 1);
  EXPECT_EQ(c.playGeneration, start.playGeneration);
  // The count covers waiting items only. Track3 has already become the current one, which leaves
  // 0.
  EXPECT_EQ(c.queued, 0u);
  EXPECT_EQ(e->VoiceInfo().track, 3);

  auto out = pull(*e, 10);
  // Of the 10 frames, 4 are track3 (0.3 gives 9830) and 6 are silence. Any leftover of track1 or
  // track2 would break the first run.
  EXPECT_EQ(runOf(out, 0, mono(9830)), 4u);
  EXPECT_EQ(runOf(out, 4, mono(0)), 6u);
  // A dropped sequence never reports completion, even though its generation is still current.
  EXPECT_EQ(aDone, 0);
  EXPECT_FALSE(e->VoicePlaying());
}

// Builds the fullest state a priority sequence can meet: a clip half played, an instant block and
// a normal sequence waiting, and voice paused.
TEST(AudioVoice, PrioritySequenceSoundsAtOnceAndRestartsTheInterruptedItem) {
  VoiceRig e;
  ASSERT_FALSE(e->enqueueDecodedSequence(clips({constClip("track10.mp3", 10, 0.1)}), 0s,
                                         VoicePlace::kBehind, e.gen(), nullptr));
  pull(*e, 5);
  // Value 0.9 appears nowhere in the expected output, so a surviving instant block would show up
  // in the runs below.
  bv::AudioEngineTestAccess::queueInstant(*e, clips({constClip("instant-1.mp3", 5, 0.9)}), 0s, 0s);
  ASSERT_FALSE(e->enqueueDecodedSequence(clips({constClip("track11.mp3", 4, 0.3)}), 0s,
                                         VoicePlace::kBehind, e.gen(), nullptr));
  e->PauseVoice();
  uint64_t epoch = e->counters().instantEpoch;

  // Being placed ahead does four things at once: it starts track20, lifts the pause, drops the
  // instant block and puts the interrupted track10 back in front of track11.
  ASSERT_FALSE(e->enqueueDecodedSequence(
      clips({constClip("track20.mp3", 3, 0.5), constClip("track21.mp3", 3, 0.6)}), 0s,
      VoicePlace::kAhead, e.gen(), nullptr));
  auto c = e->counters();
  EXPECT_EQ(c.instantEpoch, epoch + 1);
  EXPECT_FALSE(c.voicePaused);
  EXPECT_EQ(c.queued, 3u);  // track21, track10 again, track11; the instant block is gone

  auto out = pull(*e, 25);
  size_t at = 0;
  // The runs add up to the 25 frames pulled: 3 + 3 + 10 + 4 + 5. Track10 had played 5 of its 10
  // frames and sounds for all 10 again, so it restarts instead of resuming. Neighbouring values
  // differ, so each run length is exact.
  for (auto [value, frames] : {std::pair{16383, 3}, {19660, 3}, {3276, 10}, {9830, 4}, {0, 5}}) {
    EXPECT_EQ(runOf(out, at, mono(static_cast<int16_t>(value))), static_cast<size_t>(frames))
        << "at " << at;
    at += frames;
  }
}

// A sequence's callback runs only while the generation it was queued under
// is still current when its last frame has played.
TEST(AudioVoice, CallbackRunsOnlyForTheCurrentGeneration) {
  struct Case {
    const char* name;
    // Runs after 5 of the sequence's 20 frames, while its first clip is still sounding.
    std::function<void(AudioEngine&)> meanwhile;
    int runs;
  } cases[] = {
      {"nothing", [](AudioEngine&) {}, 1},
      {"volumes", [](AudioEngine& e) { e.SetVolumes(50, 50, 50); }, 1},
      {"pause music", [](AudioEngine& e) { e.PauseMusic(); }, 1},
      {"stop music", [](AudioEngine& e) { e.StopMusic(); }, 0},
      {"stop wn2", [](AudioEngine& e) { e.StopWN2(); }, 0},
      {"play music",
       [](AudioEngine& e) {
         // With kMoveOn the play call moves the generation itself, which is why the callback is
         // lost here. The returned error is not checked; the path is in the table for this
         // purpose.
         e.playSingleMusicForGeneration("/m/a.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn);
       },
       0},
      {"stop current", [](AudioEngine& e) { e.StopCurrentVoice(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceRig e;
    e.table.add("/m/a.wav", constClip("a.wav", 100, 0.5));
    int runs = 0;
    ASSERT_FALSE(e->enqueueDecodedSequence(
        clips({constClip("track1.mp3", 10, 0.1), constClip("track2.mp3", 10, 0.1)}), 0s,
        VoicePlace::kBehind, e.gen(), [&] { runs++; }));
    pull(*e, 5);
    c.meanwhile(*e);
    // Only 15 frames are left, and the end of a clip is noticed on the frame after it, so 30
    // leaves room for the callback to run.
    pull(*e, 30);
    EXPECT_EQ(runs, c.runs);
    EXPECT_FALSE(e->VoicePlaying());
  }
}

TEST(AudioVoice, RefusedSequencesQueueNothing) {
  VoiceRig e;
  uint64_t stale = e.gen();
  // Moves the generation although no music is loaded, which makes the number read above stale.
  e->StopMusic();
  auto canceled = e->enqueueDecodedSequence(clips({constClip("track1.mp3", 10, 0.1)}), 0s,
                                            VoicePlace::kBehind, stale, nullptr);
  EXPECT_EQ(canceled.message(), "audio sequence was canceled");
  EXPECT_EQ(e->enqueueDecodedSequence({}, 0s, VoicePlace::kBehind, e.gen(), nullptr).message(),
            "audio sequence is empty");
  EXPECT_EQ(
      e->enqueueSequenceForGeneration({}, 0s, VoicePlace::kBehind, e.gen(), nullptr).message(),
      "audio sequence is empty");

  e.table.add("/v/track1.mp3", constClip("track1.mp3", 10, 0.1));
  // The first path decodes and the second does not. One failure refuses the whole sequence, so
  // track1 must not be left queued on its own.
  auto missing = e->enqueueSequenceForGeneration({"/v/track1.mp3", "/v/none.mp3"}, 0s,
                                                 VoicePlace::kBehind, e.gen(), nullptr);
  EXPECT_EQ(missing.message(), "open /v/none.mp3: no such file or directory");
  EXPECT_FALSE(e->VoicePlaying());
  // Still 0 after four refusals: a refused sequence does not use up a sequence number.
  EXPECT_EQ(e->counters().nextSequence, 0u);
}

// With the engine inactive both errors are possible, and the order shows in which one is returned:
// an unknown path reports the decoder's error, and only a clip that decodes gets as far as the
// inactive error.
TEST(AudioVoice, DecodingErrorsComeBeforeTheGate) {
  VoiceRig e;
  e->SetEnabled(false);
  e.table.add("/v/track1.mp3", constClip("track1.mp3", 10, 0.1));
  EXPECT_EQ(e->enqueueClip("/v/none.mp3", 0s).message(),
            "open /v/none.mp3: no such file or directory");
  EXPECT_EQ(e->StartEmergencyVoice("/v/none.mp3").message(),
            "open /v/none.mp3: no such file or directory");
  EXPECT_TRUE(bv::is(e->enqueueClip("/v/track1.mp3", 0s), bv::errAudioInactive()));
  EXPECT_EQ(e->enqueueClip("/v/track1.mp3", 0s).message(), "PC audio is inactive");
}

TEST(AudioVoice, PauseVoiceToggles) {
  VoiceRig e;
  e.table.add("/v/track5.mp3", constClip("track5.mp3", 10, 0.5));

  // Twice: voice plays on.
  ASSERT_FALSE(e->enqueueClip("/v/track5.mp3", 0s));
  e->PauseVoice();
  e->PauseVoice();
  EXPECT_EQ(runOf(pull(*e, 10), 0, mono(16383)), 10u);

  // On an idle engine: the next clip waits, silent and still active, until
  // voice is resumed.
  pull(*e, 1);
  // The one extra frame pulled above matters: the engine sees the end of the 10-frame clip only
  // when asked for an eleventh.
  EXPECT_FALSE(e->VoicePlaying());
  e->PauseVoice();
  ASSERT_FALSE(e->enqueueClip("/v/track5.mp3", 0s));
  // Five times the clip's length, so a clip that ran on silently would have ended by now; the
  // position of 0 below confirms that it never moved.
  EXPECT_EQ(runOf(pull(*e, 50), 0, mono(0)), 50u);
  auto info = e->VoiceInfo();
  EXPECT_TRUE(info.active);
  EXPECT_TRUE(info.paused);
  EXPECT_EQ(info.track, 5);
  EXPECT_EQ(e->counters().voicePos, 0);
  ASSERT_FALSE(e->ResumeVoice());
  EXPECT_EQ(runOf(pull(*e, 10), 0, mono(16383)), 10u);
}

// Each block uses its own rig, since arming is state that stays until DisarmUpdate.
TEST(AudioVoice, ArmingNeedsIdleVoiceButNotIdleMusic) {
  {
    VoiceRig e;
    e.table.add("/m/a.wav", constClip("a.wav", 100, 0.5));
    ASSERT_FALSE(
        e->playSingleMusicForGeneration("/m/a.wav", Repeat::kLoop, 0, GenerationRule::kMoveOn));
    EXPECT_TRUE(e->ArmUpdateIfIdle());
    // Arming is not repeatable: a second call fails until the first has been disarmed, so only one
    // caller can hold it.
    EXPECT_FALSE(e->ArmUpdateIfIdle());
    e->DisarmUpdate();
    EXPECT_TRUE(e->ArmUpdateIfIdle());
  }
  {
    VoiceRig e;
    // Pausing first keeps the queued clip from ever sounding. Waiting voice still counts as busy
    // and blocks arming.
    e->PauseVoice();
    ASSERT_FALSE(e->enqueueDecodedSequence(clips({constClip("track1.mp3", 10, 0.1)}), 0s,
                                           VoicePlace::kBehind, e.gen(), nullptr));
    EXPECT_FALSE(e->ArmUpdateIfIdle());
    e->StopVoiceAll();
    EXPECT_TRUE(e->ArmUpdateIfIdle());
  }
}

TEST(AudioVoice, ArmedOrInactiveEngineRefusesTheGatedOperations) {
  VoiceRig e;
  e.table.add("/m/a.wav", constClip("a.wav", 100, 0.5));
  e.table.add("/v/track1.mp3", constClip("track1.mp3", 10, 0.1));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kLoop, 0, GenerationRule::kMoveOn));
  // Has to be read before arming, because CurrentGeneration is itself one of the refused calls.
  uint64_t gen = e.gen();
  ASSERT_TRUE(e->ArmUpdateIfIdle());

  // Each call is given known paths and the current generation where it takes them, so a refusal
  // comes from the gate and not from a bad argument.
  std::pair<const char*, std::function<bv::Error()>> refused[] = {
      {"enqueueClip", [&] { return e->enqueueClip("/v/track1.mp3", 0s); }},
      {"enqueueDecodedSequence",
       [&] {
         return e->enqueueDecodedSequence(clips({constClip("x", 1, 0)}), 0s, VoicePlace::kBehind,
                                          gen, nullptr);
       }},
      {"StartEmergencyVoice", [&] { return e->StartEmergencyVoice("/v/track1.mp3"); }},
      {"ResumeVoice", [&] { return e->ResumeVoice(); }},
      {"CurrentGeneration", [&] { return e->CurrentGeneration().err; }},
      {"StopBackground", [&] { return e->StopBackground().err; }},
      {"playSingleMusic",
       [&] {
         return e->playSingleMusicForGeneration("/m/a.wav", Repeat::kOnce, gen,
                                                GenerationRule::kKeepCurrent);
       }},
      {"playWN2",
       [&] { return e->playWN2ForGeneration("/m/a.wav", "a.wav", gen, GenerationRule::kMoveOn); }},
      {"Next", [&] { return e->Next(); }},
      {"Previous", [&] { return e->Previous(); }},
      {"Seek", [&] { return e->Seek(0); }},
  };
  // An armed engine answers with the same message as a disabled one, so callers cannot tell the
  // two apart by it.
  for (auto& [name, op] : refused) EXPECT_EQ(op().message(), "PC audio is inactive") << name;
  EXPECT_FALSE(e->StopBackgroundForGeneration(gen));
  EXPECT_FALSE(e->SetScheduleVolumesForGeneration(gen, 10, 10, 10));
  // Clearing the schedule's mix consults the active switch only.
  EXPECT_TRUE(e->ClearScheduleMixForGeneration(gen));
  // No refused call may leave a trace: the generation has not moved and the music is still loaded.
  EXPECT_EQ(e->counters().playGeneration, gen);
  EXPECT_TRUE(e->MusicInfo().loaded);

  // Disarmed first, so that the refusals below come from the active switch alone.
  e->DisarmUpdate();
  e->SetEnabled(false);
  // The generation is taken from counters(), which still answers when the engine is inactive, so a
  // stale number cannot be the reason for the refusal.
  EXPECT_FALSE(e->ClearScheduleMixForGeneration(e->counters().playGeneration));
  EXPECT_EQ(e->CurrentGeneration().err.message(), "PC audio is inactive");
}

TEST(AudioVoice, EmergencyVoiceTakesOverEverything) {
  VoiceRig e;
  e.table.add("/m/a.wav", constClip("a.wav", 100, 0.5));
  e.table.add("/w/b.wav", constClip("b.wav", 100, 0.5));
  e.table.add("/v/track9.mp3", constClip("track9.mp3", 10, 0.5));
  e.table.add("/e/track77.mp3", constClip("track77.mp3", 4, 0.25));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kLoop, 0, GenerationRule::kMoveOn));
  ASSERT_FALSE(e->playWN2ForGeneration("/w/b.wav", "WhiteNoise/b.wav", 0, GenerationRule::kMoveOn));
  // Sets schedule overrides so that their return to -1 after the emergency start can be seen.
  ASSERT_TRUE(e->SetScheduleVolumesForGeneration(e.gen(), 10, 10, 10));
  ASSERT_FALSE(e->enqueueClip("/v/track9.mp3", 1s));
  ASSERT_FALSE(e->enqueueClip("/v/track9.mp3", 0s));
  e->PauseVoice();
  // Read last, because starting music above moves the generation; the emergency start must then
  // add exactly one.
  uint64_t gen = e.gen();

  ASSERT_FALSE(e->StartEmergencyVoice("/e/track77.mp3"));
  auto c = e->counters();
  EXPECT_EQ(c.playGeneration, gen + 1);
  EXPECT_EQ(c.queued, 0u);
  EXPECT_FALSE(c.voicePaused);
  EXPECT_EQ(c.musicOverride, -1);
  EXPECT_EQ(c.wn2Override, -1);
  EXPECT_FALSE(e->MusicInfo().loaded);
  EXPECT_FALSE(e->WN2Info().playing);
  EXPECT_EQ(e->VoiceInfo().track, 77);
  auto out = pull(*e, 6);
  // The looping music would add to these 4 frames and fill the 2 after them, so the bare voice
  // value followed by zeros shows that the background is gone from the mix too.
  EXPECT_EQ(runOf(out, 0, mono(floatToPCM16(0.25))), 4u);
  EXPECT_EQ(runOf(out, 4, mono(0)), 2u);
}

TEST(AudioVoice, StopsMoveTheGenerationAndKeepTheOtherLayers) {
  VoiceRig e;
  e.table.add("/m/a.wav", constClip("a.wav", 100, 0.5));
  e.table.add("/v/track1.mp3", constClip("track1.mp3", 10, 0.5));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kLoop, 0, GenerationRule::kMoveOn));
  ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));
  // Longer than the 10-frame clip, so the engine has seen its end and recorded it; the full stop
  // below must then forget it.
  pull(*e, 20);
  EXPECT_TRUE(e->counters().hasVoiceEnd);

  uint64_t gen = e.gen();
  ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));
  e->StopVoiceAll();
  auto c = e->counters();
  EXPECT_EQ(c.playGeneration, gen + 1);
  EXPECT_FALSE(c.hasVoiceEnd);
  EXPECT_FALSE(e->VoicePlaying());
  EXPECT_TRUE(e->MusicPlaying());

  // StopBackground: music stops, voice goes on, the new generation is returned.
  ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));
  auto [next, err] = e->StopBackground();
  ASSERT_FALSE(err);
  // One step for StopVoiceAll and one for StopBackground. Queueing the clip in between adds none.
  EXPECT_EQ(next, gen + 2);
  EXPECT_FALSE(e->MusicInfo().loaded);
  EXPECT_TRUE(e->VoicePlaying());

  // Only the current generation may stop the background.
  ASSERT_FALSE(e->playSingleMusicForGeneration("/m/a.wav", Repeat::kLoop, next,
                                               GenerationRule::kKeepCurrent));
  // This number is two steps old, so the call returns false and leaves the music loaded.
  EXPECT_FALSE(e->StopBackgroundForGeneration(gen));
  EXPECT_TRUE(e->MusicInfo().loaded);
  // Accepted because kKeepCurrent started the music without moving the generation on from next.
  EXPECT_TRUE(e->StopBackgroundForGeneration(next));
  EXPECT_FALSE(e->MusicInfo().loaded);
  EXPECT_EQ(e->counters().playGeneration, next + 1);
}

// The wait is the lead-in less the time already idle, never below 0. At 44100 frames a second, 3s
// is 132300 frames: after 44100 idle frames 88200 remain, and after 441000 nothing does. With no
// voice end on record there is no wait at all.
TEST(AudioVoice, InstantLeadInCountsFromTheEndOfTheLastVoice) {
  struct Case {
    size_t idleFrames;
    int64_t waitFrames;
  } cases[] = {{44100, 88200}, {441000, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idleFrames);
    VoiceRig e;
    ASSERT_FALSE(e->enqueueDecodedSequence(clips({constClip("track1.mp3", 1, 0.1)}), 0s,
                                           VoicePlace::kBehind, e.gen(), nullptr));
    // The first frame plays the clip; the end is seen with the next one,
    // which already counts as idle.
    pull(*e, 1 + c.idleFrames);
    if (c.idleFrames == 0) {
      e->StopVoiceAll();  // nothing since the last full stop
    }
    bv::AudioEngineTestAccess::queueInstant(*e, clips({constClip("instant-1.mp3", 1, 0.1)}), 0s,
                                            3s);
    EXPECT_EQ(e->counters().gapFrames, c.waitFrames);
  }
}

// Only the last path element counts, with either slash as separator. The prefix matches in any
// case, but the upper-case extension does not pass. The number must lie in 1 to 100, a plus sign
// is accepted, and 0 means that the name carries no track number.
TEST(AudioVoice, TrackNumberOfClipNames) {
  struct Case {
    const char* name;
    int64_t track;
  } cases[] = {
      {"/data/tracks/track7.mp3", 7},
      {"TRACK7.mp3", 7},
      {"track7.MP3", 0},
      {"track0.mp3", 0},
      {"track101.mp3", 0},
      {"track100.wav", 100},
      {"instant-3.mp3", 0},
      {"track+5.mp3", 5},
      {"track-5.mp3", 0},
      {"track7", 7},
      {"C:\\v\\track12.mp3", 12},
      {"track.mp3", 0},
      {"a.b/track3", 3},
      {"track 3.mp3", 0},
      {"chime.mp3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bv::trackNumber(c.name), c.track) << c.name;
}

}  // namespace
}  // namespace bvtest
