// The voice layer's memory: a voice file queued again while unchanged
// shares its decoded clip, and the queue's decoded audio is bounded, a
// request past the bound being refused without touching what is queued.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_support.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kItemBytes = sizeof(bv::VoiceItem);

int64_t clipBytes(size_t frames) {
  return static_cast<int64_t>(frames * sizeof(Frame));
}

// Voice files on disk that the clip table decodes (counting every decoding):
// each is a clip of the given frames named after the file.
struct VoiceFiles {
  TempDir dir;
  EngineRig& e;
  explicit VoiceFiles(EngineRig& rig) : e(rig) {}
  std::string add(const std::string& name, size_t frames, double value) {
    std::string path = dir.file(name);
    writeAll(path, "v1");
    e.table.add(path, constClip(name, frames, value));
    return path;
  }
  size_t decodes(const std::string& path) {
    size_t n = 0;
    for (const auto& p : e.table.calls()) n += p == path;
    return n;
  }
};

TEST(AudioVoiceMemory, AnUnchangedFileIsDecodedOnceWhileItsClipIsHeld) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;  // none: the file stays
    size_t decodes;
  } cases[] = {
      {"unchanged", nullptr, 1},
      {"rewritten with another size", [](const std::string& p) { writeAll(p, "version 2"); }, 2},
      {"same size, written later",
       [](const std::string& p) {
         std::error_code ec;
         auto t = std::filesystem::last_write_time(p, ec);
         std::filesystem::last_write_time(p, t + 1s, ec);
         ASSERT_FALSE(ec);
       },
       2},
      // A file that cannot be looked at is decoded every time.
      {"removed", [](const std::string& p) { bv::fs::removeFile(p); }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig e;
    VoiceFiles files(e);
    std::string track = files.add("track3.mp3", 1000, 0.25);
    ASSERT_FALSE(e->enqueueClip(track, 0s));
    if (c.change) c.change(track);
    ASSERT_FALSE(e->enqueueClip(track, 0s));
    auto [gen, err] = e->CurrentGeneration();
    ASSERT_FALSE(err);
    ASSERT_FALSE(
        e->enqueueSequenceForGeneration({track, track}, 0s, VoicePlace::kBehind, gen, nullptr));
    EXPECT_EQ(files.decodes(track), c.decodes);
    EXPECT_EQ(e->counters().queued, 3u);
  }
}

TEST(AudioVoiceMemory, AClipNoLongerQueuedIsDecodedAfresh) {
  EngineRig e;
  VoiceFiles files(e);
  std::string track = files.add("track1.mp3", 10, 0.25);
  ASSERT_FALSE(e->enqueueClip(track, 0s));
  pull(*e, 20);
  EXPECT_FALSE(e->VoicePlaying());
  // The table lets go of its copy too: nobody holds the clip any more.
  e.table.add(track, constClip("track1.mp3", 10, 0.25));
  ASSERT_FALSE(e->enqueueClip(track, 0s));
  EXPECT_EQ(files.decodes(track), 2u);
}

TEST(AudioVoiceMemory, TheBoundIsAtLeast512MiB) {
  EXPECT_GE(bv::kVoiceQueueMaxBytes, int64_t{512} << 20);
  EXPECT_TRUE(bv::is(bv::errVoiceQueueFull(), bv::errVoiceQueueFull()));
  EXPECT_NE(bv::errVoiceQueueFull().message().find("voice queue is full"), std::string::npos);
  EXPECT_NE(bv::errVoiceQueueFull().message().find("512 MiB"), std::string::npos);
}

// With room for two 1,000-frame clips and three items: a third distinct clip is refused by
// every voice request, nothing queued moves, and a clip already held costs
// only its item.
TEST(AudioVoiceMemory, ARequestPastTheBoundIsRefusedAndTheQueueStays) {
  EngineRig e;
  VoiceFiles files(e);
  std::string a = files.add("track1.mp3", 1000, 0.1);
  std::string b = files.add("track2.mp3", 1000, 0.2);
  std::string c = files.add("track3.mp3", 1000, 0.3);
  e->setVoiceQueueLimit(2 * clipBytes(1000) + 3 * kItemBytes);
  ASSERT_FALSE(e->enqueueClip(a, 0s));
  ASSERT_FALSE(e->enqueueClip(b, 0s));
  pull(*e, 100);
  auto before = e->counters();

  auto [genBound, err] = e->CurrentGeneration();
  auto& gen = genBound;  // a plain variable: lambdas capture it
  ASSERT_FALSE(err);
  struct Refused {
    const char* name;
    std::function<bv::Error()> request;
  } refused[] = {
      {"enqueueClip", [&] { return e->enqueueClip(c, 0s); }},
      {"sequence behind",
       [&] {
         return e->enqueueSequenceForGeneration({a, c}, 0s, VoicePlace::kBehind, gen, nullptr);
       }},
      {"sequence ahead",
       [&] { return e->enqueueSequenceForGeneration({c}, 0s, VoicePlace::kAhead, gen, nullptr); }},
      {"decoded sequence",
       [&] {
         return e->enqueueDecodedSequence(clips({constClip("x", 1000, 0.1)}), 0s,
                                          VoicePlace::kBehind, gen, nullptr);
       }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    bv::Error refusal = r.request();
    EXPECT_TRUE(bv::is(refusal, bv::errVoiceQueueFull())) << refusal.message();
    auto now = e->counters();
    EXPECT_EQ(now.queued, before.queued);
    EXPECT_EQ(now.voicePos, before.voicePos);
    EXPECT_EQ(now.nextSequence, before.nextSequence);
    EXPECT_EQ(now.playGeneration, before.playGeneration);
    EXPECT_EQ(e->VoiceInfo().track, 1);
  }

  // A file already queued shares its clip: only its item counts.
  ASSERT_FALSE(e->enqueueClip(b, 0s));
  EXPECT_TRUE(bv::is(e->enqueueClip(b, 0s), bv::errVoiceQueueFull()));

  // What was queued plays as queued: the rest of track 1, track 2 twice.
  auto out = pull(*e, 900 + 2000 + 10);
  EXPECT_EQ(runOf(out, 0, mono(bv::floatToPCM16(0.1 * 0.8))), 900u);
  EXPECT_EQ(runOf(out, 900, mono(bv::floatToPCM16(0.2 * 0.8))), 2000u);
  EXPECT_FALSE(e->VoicePlaying());

  // Played out, the memory is free again.
  ASSERT_FALSE(e->enqueueClip(c, 0s));
  ASSERT_FALSE(e->enqueueClip(a, 0s));
}

// The emergency clip replaces all voice, so only its own size counts; the
// stops give back what they drop.
TEST(AudioVoiceMemory, StopsGiveTheMemoryBack) {
  EngineRig e;
  VoiceFiles files(e);
  std::string a = files.add("track1.mp3", 1000, 0.1);
  std::string b = files.add("track2.mp3", 1000, 0.2);
  e->setVoiceQueueLimit(clipBytes(1000) + 2 * kItemBytes);
  struct Case {
    const char* name;
    std::function<void()> stop;
  } cases[] = {
      {"StopCurrentVoice", [&] { e->StopCurrentVoice(); }},
      {"StopVoiceAll", [&] { e->StopVoiceAll(); }},
      {"StopAll", [&] { e->StopAll(); }},
      {"emergency", [&] { ASSERT_FALSE(e->StartEmergencyVoice(b)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e->StopAll();
    ASSERT_FALSE(e->enqueueClip(a, 0s));
    EXPECT_TRUE(bv::is(e->enqueueClip(b, 0s), bv::errVoiceQueueFull()));
    c.stop();
    ASSERT_FALSE(e->enqueueClip(b, 0s));
  }
}

}  // namespace
}  // namespace bvtest
