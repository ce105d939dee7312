// The music player's next track, decoded ahead on the preparer's worker:
// the output never waits for a decoding, the music layer is silent until
// the clip is ready while voice and WN2 go on, Next and Previous decode
// outside the engine lock, and old tracks are freed off the output thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/track_preparer.h"
#include "engine_support.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;
using bv::floatToPCM16;

constexpr auto kPatience = 10s;

// A decoder over a clip table whose held paths block until released, so a
// test can keep a decoding in progress for as long as it needs.
class HeldDecoder {
 public:
  HeldDecoder() : state_(std::make_shared<State>()) {}
  // Lets every held decoding go: the worker of an engine that outlives the
  // test's checks must not stay blocked.
  ~HeldDecoder() { releaseAll(); }

  bv::DecodeFunc decoder(ClipTable& table) {
    auto inner = table.decoder();
    return [state = state_, inner](const std::string& path) {
      {
        std::unique_lock<std::mutex> lk(state->mu);
        state->entered.push_back(path);
        state->cv.notify_all();
        state->cv.wait(lk, [&] { return !state->held.contains(path); });
      }
      return inner(path);
    };
  }
  void hold(const std::string& path) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->held.insert(path);
  }
  void release(const std::string& path) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->held.erase(path);
    state_->cv.notify_all();
  }
  void releaseAll() {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->held.clear();
    state_->cv.notify_all();
  }
  // Waits until n decodings of path have started.
  bool awaitEntered(const std::string& path, size_t n) {
    std::unique_lock<std::mutex> lk(state_->mu);
    return state_->cv.wait_for(lk, kPatience, [&] {
      return static_cast<size_t>(
                 std::count(state_->entered.begin(), state_->entered.end(), path)) >= n;
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> held;
    std::vector<std::string> entered;
  };
  std::shared_ptr<State> state_;
};

// An engine with the preparer's worker over a held decoder, active, and a
// music folder whose files the table decodes.
struct WorkerRig {
  ClipTable table;
  HeldDecoder held;
  TempDir dir;
  std::string folder = dir.file("Music");
  std::shared_ptr<AudioEngine> engine;
  WorkerRig() {
    bv::fs::mkdirAll(folder);
    engine = bv::newAudioEngineWithSink(bv::systemClock(), held.decoder(table));
    engine->SetEnabled(true);
  }
  ~WorkerRig() { held.releaseAll(); }
  AudioEngine* operator->() { return engine.get(); }
  AudioEngine& operator*() { return *engine; }

  // A file of the folder that decodes into clip (or fails without one).
  std::string add(const std::string& name, ClipRef clip) {
    std::string p = path(name);
    writeAll(p, "x");
    if (clip) table.add(p, std::move(clip));
    return p;
  }
  std::string path(const std::string& name) const { return bv::fs::joinPath(folder, name); }
  bv::Error playFolder() {
    return engine->playFolderForGeneration(folder, PlaylistOrder::kByName, 0,
                                           GenerationRule::kMoveOn);
  }

  // Waits until the preparer holds a clip of the given size ready.
  bool awaitPrepared(int64_t bytes) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (engine->counters().preparedBytes != bytes) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// Runs fn on another thread and tells whether it ended within the patience.
template <typename Fn>
bool endsWithoutWaiting(Fn fn) {
  auto done = std::async(std::launch::async, fn);
  return done.wait_for(kPatience) == std::future_status::ready;
}

constexpr int64_t kFrameBytes = static_cast<int64_t>(sizeof(Frame));

TEST(AudioTrackPrepRun, MusicIsSilentUntilTheNextTrackIsReadyWhileVoiceAndWN2GoOn) {
  WorkerRig e;
  e.add("a.mp3", constClip("a.mp3", 4, 0.5));
  std::string b = e.add("b.mp3", constClip("b.mp3", 3, 0.25));
  e.add("c.mp3", constClip("c.mp3", 100, -0.5));
  e.table.add("/wn/rain.wav", constClip("rain.wav", 7, 0.1));
  e.table.add("/v/track1.mp3", constClip("track1.mp3", 1000, 0.2));
  e.held.hold(b);
  ASSERT_FALSE(e.playFolder());
  ASSERT_FALSE(
      e->playWN2ForGeneration("/wn/rain.wav", "WhiteNoise/rain.wav", 0, GenerationRule::kMoveOn));
  ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));
  ASSERT_TRUE(e.held.awaitEntered(b, 1));

  // Music ducked under the voice, WN2 at full volume, voice at 80.
  double duck = 0.7 * (128.0 / 255.0);
  auto sound = [&](double music) {
    return mono(floatToPCM16(music * duck + 0.1 * 1.0 + 0.2 * 0.8));
  };
  std::vector<Sample> out;
  ASSERT_TRUE(endsWithoutWaiting([&] { out = pull(*e, 10); }));
  EXPECT_EQ(runOf(out, 0, sound(0.5)), 4u);
  EXPECT_EQ(runOf(out, 4, mono(floatToPCM16(0.1 + 0.2 * 0.8))), 6u);
  EXPECT_EQ(e->counters().musicIndex, 0);  // a.mp3 stays loaded, at its end
  EXPECT_TRUE(e->MusicPlaying());
  EXPECT_EQ(e->counters().preparedBytes, 0);

  e.held.release(b);
  ASSERT_TRUE(e.awaitPrepared(3 * kFrameBytes));  // one clip ahead, counted
  out = pull(*e, 3);
  EXPECT_EQ(runOf(out, 0, sound(0.25)), 3u);
  EXPECT_EQ(e->counters().musicIndex, 1);
  // c.mp3 was asked for when b.mp3 started: ready in time, it follows
  // without a gap.
  ASSERT_TRUE(e.awaitPrepared(100 * kFrameBytes));
  out = pull(*e, 5);
  EXPECT_EQ(runOf(out, 0, sound(-0.5)), 5u);
  EXPECT_EQ(e->counters().musicIndex, 2);
}

TEST(AudioTrackPrepRun, AFailedDecodingSilencesTheMusicWithoutWaiting) {
  WorkerRig e;
  e.add("a.mp3", constClip("a.mp3", 2, 0.5));
  std::string b = e.add("b.mp3", nullptr);  // no clip: decoding fails
  e.add("c.mp3", constClip("c.mp3", 50, 0.25));
  e.held.hold(b);
  ASSERT_FALSE(e.playFolder());
  ASSERT_TRUE(e.held.awaitEntered(b, 1));
  std::vector<Sample> out;
  ASSERT_TRUE(endsWithoutWaiting([&] { out = pull(*e, 6); }));
  EXPECT_EQ(runOf(out, 2, mono(0)), 4u);

  e.held.release(b);
  // The failure is taken by a later pull: the layer falls silent with the
  // playlist kept, as when the end of a track decodes in place.
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (e->MusicInfo().loaded && std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(runOf(pull(*e, 4), 0, mono(0)), 4u);
    std::this_thread::sleep_for(1ms);
  }
  auto info = e->MusicInfo();
  EXPECT_FALSE(info.loaded);
  EXPECT_EQ(info.folder, "Music");
  EXPECT_EQ(e->counters().musicIndex, 1);
  EXPECT_EQ(runOf(pull(*e, 100), 0, mono(0)), 100u);
  ASSERT_FALSE(e->Next());
  EXPECT_EQ(e->MusicInfo().name, "c.mp3");
}

// While Next or Previous decode a track that is not prepared, the output
// goes on pulling the current one, and other operations get the lock.
TEST(AudioTrackPrepRun, NextAndPreviousDecodeOutsideTheLock) {
  for (bool next : {true, false}) {
    SCOPED_TRACE(next ? "Next" : "Previous");
    WorkerRig e;
    e.add("a.mp3", constClip("a.mp3", 1000, 0.5));
    std::string b = e.add("b.mp3", constClip("b.mp3", 1000, 0.25));
    std::string c = e.add("c.mp3", constClip("c.mp3", 1000, -0.25));
    std::string target = next ? b : c;
    e.held.hold(target);
    ASSERT_FALSE(e.playFolder());
    if (next) {
      ASSERT_TRUE(e.held.awaitEntered(b, 1));  // the worker's
    }

    auto step = std::async(std::launch::async, [&] { return next ? e->Next() : e->Previous(); });
    ASSERT_TRUE(e.held.awaitEntered(target, next ? 2 : 1));
    std::vector<Sample> out;
    ASSERT_TRUE(endsWithoutWaiting([&] { out = pull(*e, 10); }));
    EXPECT_EQ(runOf(out, 0, mono(floatToPCM16(0.5 * 0.7))), 10u);
    ASSERT_TRUE(endsWithoutWaiting([&] { e->SetVolumes(80, 50, 128); }));
    EXPECT_EQ(e->MusicInfo().name, "a.mp3");

    e.held.release(target);
    ASSERT_EQ(step.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(step.get());
    EXPECT_EQ(e->MusicInfo().name, next ? "b.mp3" : "c.mp3");
    EXPECT_EQ(e->counters().musicPos, 0);
    EXPECT_EQ(runOf(pull(*e, 10), 0, mono(floatToPCM16((next ? 0.25 : -0.25) * 0.5))), 10u);
  }
}

TEST(AudioTrackPrepRun, NextTakesAPreparedTrackWithoutDecodingIt) {
  WorkerRig e;
  e.add("a.mp3", constClip("a.mp3", 1000, 0.5));
  std::string b = e.add("b.mp3", constClip("b.mp3", 1000, 0.25));
  std::string c = e.add("c.mp3", constClip("c.mp3", 1000, 0.25));
  ASSERT_FALSE(e.playFolder());
  ASSERT_TRUE(e.awaitPrepared(1000 * kFrameBytes));
  e.held.hold(c);  // the track after b.mp3 stays in preparation
  ASSERT_FALSE(e->Next());
  EXPECT_EQ(e->MusicInfo().name, "b.mp3");
  ASSERT_TRUE(e.held.awaitEntered(c, 1));
  auto calls = e.table.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), b), 1);
  EXPECT_EQ(e->counters().preparedBytes, 0);
}

// A Next whose decoding is overtaken by a change of the music takes effect
// after that change, as if it had come second.
TEST(AudioTrackPrepRun, ANextOvertakenByAStopFindsTheMusicStopped) {
  WorkerRig e;
  e.add("a.mp3", constClip("a.mp3", 1000, 0.5));
  std::string b = e.add("b.mp3", constClip("b.mp3", 1000, 0.25));
  e.held.hold(b);
  ASSERT_FALSE(e.playFolder());
  auto step = std::async(std::launch::async, [&] { return e->Next(); });
  ASSERT_TRUE(e.held.awaitEntered(b, 2));
  e->StopMusic();
  e.held.release(b);
  ASSERT_EQ(step.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(step.get().message(), "music playlist is empty");
  EXPECT_FALSE(e->MusicInfo().loaded);
  EXPECT_EQ(runOf(pull(*e, 10), 0, mono(0)), 10u);
}

// Freeing a long track takes milliseconds: the clip a track change lets go
// is freed on the preparer's thread, not on the thread that pulls.
TEST(AudioTrackPrepRun, OldTracksAreFreedOffThePullingThread) {
  struct Frees {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread::id> threads;
  };
  auto frees = std::make_shared<Frees>();
  // Every decoding makes a fresh clip, so the engine holds the only one.
  auto decode = [frees](const std::string& path) -> bv::Result<ClipRef> {
    auto* clip = new bv::AudioClip{bv::fs::baseName(path), std::vector<Frame>(3, Frame{0.5, 0.5})};
    return ClipRef(clip, [frees](const bv::AudioClip* c) {
      delete c;
      std::lock_guard<std::mutex> g(frees->mu);
      frees->threads.push_back(std::this_thread::get_id());
      frees->cv.notify_all();
    });
  };
  TempDir dir;
  for (const char* name : {"a.mp3", "b.mp3"}) writeAll(dir.file(name), "x");
  auto engine = bv::newAudioEngineWithSink(bv::systemClock(), decode);
  engine->SetEnabled(true);
  ASSERT_FALSE(engine->playFolderForGeneration(dir.path(), PlaylistOrder::kByName, 0,
                                               GenerationRule::kMoveOn));
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (engine->counters().preparedBytes == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  // Three frames of a.mp3, then b.mp3 takes over and a.mp3 is let go.
  pull(*engine, 4);
  EXPECT_EQ(engine->MusicInfo().name, "b.mp3");
  ASSERT_FALSE(engine->Next());  // a.mp3 again, b.mp3 let go by a handler
  std::unique_lock<std::mutex> lk(frees->mu);
  ASSERT_TRUE(frees->cv.wait_for(lk, kPatience, [&] { return frees->threads.size() >= 2; }));
  for (auto id : frees->threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(AudioTrackPrepRun, ALoopedFileAndAStepOntoTheSameTrackReuseTheClip) {
  WorkerRig e;
  std::string a = e.add("a.mp3", valuesClip("a.mp3", {0.1, 0.2}));
  ASSERT_FALSE(e->playSingleMusicForGeneration(a, Repeat::kLoop, 0, GenerationRule::kMoveOn));
  auto out = pull(*e, 9);
  for (size_t i = 0; i < out.size(); i++) {
    EXPECT_EQ(out[i], mono(floatToPCM16((i % 2 == 0 ? 0.1 : 0.2) * 0.7))) << i;
  }
  ASSERT_FALSE(e->Next());
  ASSERT_FALSE(e->Previous());
  EXPECT_EQ(e->counters().musicPos, 0);
  EXPECT_EQ(e.table.calls().size(), 1u);
  EXPECT_EQ(e->counters().preparedBytes, 0);
}

}  // namespace
}  // namespace bvtest
