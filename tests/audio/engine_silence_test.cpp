// The pull when little or nothing sounds: silent runs are written as zeros
// without mixing, and layers at gain 0 are left out of the sum, yet every
// position, gap and count moves as in a full mix and the bytes stay the same.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine_support.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;
using bv::floatToPCM16;

TEST(AudioSilence, SilentPullsWriteZerosAndMoveOnlyWhatASilentMixMoves) {
  struct Case {
    std::string name;
    std::function<void(EngineRig&)> setUp;
    // The counters after 1,000 silent frames, from those before them.
    std::function<void(const AudioEngine::Counters& before, const AudioEngine::Counters& after)>
        check;
  } cases[] = {
      {"nothing ever played", [](EngineRig&) {},
       [](const auto& b, const auto& a) { EXPECT_EQ(a.voiceIdleFrames, b.voiceIdleFrames); }},
      {"voice played to its end: the idle time is counted",
       [](EngineRig& e) {
         e.table.add("/v/track1.mp3", constClip("track1.mp3", 10, 0.5));
         ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));
         pull(*e, 11);
       },
       [](const auto& b, const auto& a) {
         EXPECT_TRUE(a.hasVoiceEnd);
         EXPECT_EQ(a.voiceIdleFrames, b.voiceIdleFrames + 1000);
       }},
      {"voice in its gap, no other layer: the gap runs down",
       [](EngineRig& e) {
         e.table.add("/v/track1.mp3", constClip("track1.mp3", 10, 0.5));
         ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 1s));
         ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));
         pull(*e, 11);
       },
       [](const auto& b, const auto& a) {
         EXPECT_EQ(b.gapFrames, 44100 - 1);
         EXPECT_EQ(a.gapFrames, b.gapFrames - 1000);
         EXPECT_EQ(a.voicePos, 0);
       }},
      {"music paused: it stays where it stood",
       [](EngineRig& e) {
         e.table.add("/m/a.wav", constClip("a.wav", 5000, 0.5));
         ASSERT_FALSE(e->playSingleMusicForGeneration("/m/a.wav", Repeat::kOnce, 0,
                                                      GenerationRule::kMoveOn));
         pull(*e, 7);
         e->PauseMusic();
       },
       [](const auto& b, const auto& a) {
         EXPECT_EQ(b.musicPos, 7);
         EXPECT_EQ(a.musicPos, 7);
       }},
      {"voice paused: it stays where it stood and no idle time is counted",
       [](EngineRig& e) {
         e.table.add("/v/track1.mp3", constClip("track1.mp3", 5000, 0.5));
         ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));
         pull(*e, 9);
         e->PauseVoice();
       },
       [](const auto& b, const auto& a) {
         EXPECT_EQ(a.voicePos, 9);
         EXPECT_EQ(a.voiceIdleFrames, b.voiceIdleFrames);
         EXPECT_TRUE(a.voicePaused);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig e;
    c.setUp(e);
    auto before = e->counters();
    // pull fills each buffer with 0xEE first: every byte must be written.
    auto out = pull(*e, 1000, 333);
    EXPECT_EQ(runOf(out, 0, mono(0)), 1000u);
    c.check(before, e->counters());
  }
}

// The layers' values, frame by frame, mixed the plain way: every layer's
// product summed in the order music, WN2, voice, zeros included.
struct Layer {
  std::vector<double> values;  // looped
  double gain = 0;
};

std::vector<Sample> plainMix(const std::vector<Layer>& layers, size_t frames) {
  std::vector<Sample> out;
  for (size_t i = 0; i < frames; i++) {
    double sum = 0.0;
    bool first = true;
    for (const auto& l : layers) {
      double p = l.values[i % l.values.size()] * l.gain;
      sum = first ? p : sum + p;
      first = false;
    }
    out.push_back(mono(floatToPCM16(sum)));
  }
  return out;
}

TEST(AudioSilence, LayersAtGainZeroPlayOnAndLeaveTheOthersBitForBit) {
  // Negative samples times 0 are negative zeros; the others include zeros
  // and values that do not divide evenly, so a changed sum would show.
  const std::vector<double> music = {-0.3, -0.7, 0.0, 0.123456789, -1e-300};
  const std::vector<double> wn2 = {0.0, 0.1, -0.0, 0.3, -0.2, 0.77};
  const std::vector<double> voice = {0.0, -0.25, 0.4};

  struct Case {
    std::string name;
    int64_t tts, musicLevel, duck, wn2Level;
    bool withVoice;
    std::vector<Layer> want;  // the layers as the plain mix sums them
  } cases[] = {
      {"music at level 0 under WN2", 80, 0, 128, 100, false, {{music, 0.0}, {wn2, 1.0}}},
      {"WN2 at level 0 over music", 80, 70, 128, 0, false, {{music, 0.7}, {wn2, 0.0}}},
      {"music and WN2 at level 0", 80, 0, 128, 0, false, {{music, 0.0}, {wn2, 0.0}}},
      {"music ducked to 0 under voice and WN2",
       80,
       70,
       0,
       50,
       true,
       {{music, 0.0}, {wn2, 0.5}, {voice, 0.8}}},
      {"voice at level 0 ducks the music all the same",
       0,
       70,
       128,
       100,
       true,
       {{music, 0.7 * (128.0 / 255.0)}, {wn2, 1.0}, {voice, 0.0}}},
  };
  constexpr size_t kFrames = 90;  // the voice clip ends at 60
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig e;
    e->SetVolumes(c.tts, c.musicLevel, c.duck);
    e->SetWN2Volume(c.wn2Level);
    e.table.add("/m/a.wav", valuesClip("a.wav", music));
    e.table.add("/w/rain.wav", valuesClip("rain.wav", wn2));
    ASSERT_FALSE(
        e->playSingleMusicForGeneration("/m/a.wav", Repeat::kLoop, 0, GenerationRule::kMoveOn));
    ASSERT_FALSE(
        e->playWN2ForGeneration("/w/rain.wav", "WhiteNoise/rain.wav", 0, GenerationRule::kMoveOn));
    std::vector<double> voiceValues;
    bool voiceDone = false;
    if (c.withVoice) {
      for (int i = 0; i < 20; i++)
        voiceValues.insert(voiceValues.end(), voice.begin(), voice.end());
      auto [gen, genErr] = e->CurrentGeneration();
      ASSERT_FALSE(genErr);
      ASSERT_FALSE(e->enqueueDecodedSequence({valuesClip("track1.mp3", voiceValues)}, 0s,
                                             VoicePlace::kBehind, gen,
                                             [&voiceDone] { voiceDone = true; }));
    }

    auto out = pull(*e, kFrames, 7);
    // While the voice plays, every layer sounds; after it, music and WN2
    // alone, the music no longer ducked.
    size_t voiceFrames = c.withVoice ? voiceValues.size() : 0;
    std::vector<Sample> want = plainMix(c.want, voiceFrames);
    std::vector<Layer> after(c.want.begin(), c.want.begin() + 2);
    after[0].gain = static_cast<double>(c.musicLevel) / 100.0;
    // The frames after the voice continue each loop where it stood.
    for (auto& l : after) {
      std::vector<double> rotated;
      for (size_t i = 0; i < l.values.size(); i++) {
        rotated.push_back(l.values[(voiceFrames + i) % l.values.size()]);
      }
      l.values = rotated;
    }
    auto rest = plainMix(after, kFrames - voiceFrames);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, want);

    auto n = e->counters();
    EXPECT_EQ(n.musicPos, static_cast<int64_t>(
                              kFrames % music.size() == 0 ? music.size() : kFrames % music.size()));
    EXPECT_EQ(n.wn2Pos,
              static_cast<int64_t>(kFrames % wn2.size() == 0 ? wn2.size() : kFrames % wn2.size()));
    if (c.withVoice) {
      EXPECT_TRUE(voiceDone);
      EXPECT_EQ(n.voiceIdleFrames, static_cast<int64_t>(kFrames - voiceFrames));
    }
  }
}

}  // namespace
}  // namespace bvtest
