// The engine under a real pull thread while other threads operate it; the
// completion callbacks outside the lock; Close and the output's close action.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine_support.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;

// True when another thread can take the engine lock right now.
bool lockIsFree(AudioEngine& e) {
  // The question has to come from a second thread, because the caller's own access would not show
  // whether others are shut out. A lock held throughout the ten seconds gives a timeout and so
  // false.
  auto probe = std::async(std::launch::async, [&] { return e.VoicePlaying(); });
  return probe.wait_for(10s) == std::future_status::ready;
}

// Three one-frame sequences without gaps all end inside a single 16-frame pull. Each callback
// notes its number, its thread and whether the lock was free, and the expectations read those
// notes after the pull has returned.
TEST(AudioEngineRun, CallbacksRunInOrderAfterThePullWithoutTheLock) {
  EngineRig e;
  e.table.add("/v/track1.mp3", constClip("track1.mp3", 3, 0.1));
  std::vector<int> order;
  std::vector<bool> lockFree;
  std::vector<std::thread::id> threads;
  for (int i = 1; i <= 3; i++) {
    auto [gen, err] = e->CurrentGeneration();
    ASSERT_FALSE(err);
    ASSERT_FALSE(e->enqueueDecodedSequence(clips({constClip("c", 1, 0.1)}), 0s, VoicePlace::kBehind,
                                           gen, [&, i] {
                                             order.push_back(i);
                                             threads.push_back(std::this_thread::get_id());
                                             lockFree.push_back(lockIsFree(*e));
                                             // Callbacks may call the engine.
                                             if (i == 3) {
                                               // The queued clip is three frames long and the pull
                                               // had 13 frames left after the voice. Had this
                                               // callback run in the middle of the mix, the clip
                                               // would have been used up and the final VoicePlaying
                                               // check would fail.
                                               EXPECT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));
                                             }
                                           }));
  }
  pull(*e, 16);  // one Read: all three sequences end in it
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(lockFree, (std::vector<bool>{true, true, true}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_TRUE(e->VoicePlaying());  // the clip the last callback queued
}

// A pull thread as the audio output runs it, and three threads that operate
// the engine all at once. Under ThreadSanitizer this shows any state touched
// outside the lock.
void pullWithConcurrentOperations(Prep prep) {
  TempDir dir;
  EngineRig e(bv::systemClock(), prep);
  std::string folder = dir.file("WhiteNoise");
  bv::fs::mkdirAll(folder);
  for (const char* name : {"a.wav", "b.wav", "c.mp3"}) {
    // The content does not matter: the files exist so that the folder scan finds their names,
    // while the audio comes from the clip table.
    writeAll(bv::fs::joinPath(folder, name), "x");
    e.table.add(bv::fs::joinPath(folder, name), constClip(name, 500, 0.2));
  }
  e.table.add("/v/track1.mp3", constClip("track1.mp3", 300, 0.3));
  e.table.add("/v/track2.mp3", constClip("track2.mp3", 200, -0.3));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> pulled{0}, callbacks{0};
  std::thread puller([&] {
    std::vector<uint8_t> buf(1024 * 4);
    while (!stop.load()) {
      // A pull gets its full buffer whatever the other threads have just stopped, paused or
      // switched off; silence fills what no layer supplies.
      auto [n, err] = e->Read(buf.data(), buf.size());
      EXPECT_EQ(n, buf.size());
      pulled += static_cast<int64_t>(n / 4);
    }
  });

  auto voiceWorker = [&] {
    for (int i = 0; i < 400; i++) {
      auto [gen, err] = e->CurrentGeneration();
      if (!err) {
        e->enqueueSequenceForGeneration({"/v/track1.mp3", "/v/track2.mp3"}, 1ms,
                                        i % 7 == 0 ? VoicePlace::kAhead : VoicePlace::kBehind, gen,
                                        [&] {
                                          // This runs on the puller thread while the workers go
                                          // on, hence the atomic counter. The two engine calls
                                          // after it would block if the callback were made under
                                          // the lock.
                                          callbacks++;
                                          (void)e->CurrentGeneration();
                                          (void)e->VoiceInfo();
                                        });
      }
      (void)e->enqueueClip("/v/track2.mp3", 0s);
      // The different strides make the operations meet in changing combinations: i = 55 stops the
      // current voice and pauses, i = 65 stops it and resumes.
      if (i % 5 == 0) e->StopCurrentVoice();
      if (i % 11 == 0) e->PauseVoice();
      if (i % 13 == 0) (void)e->ResumeVoice();
      if (i % 17 == 0) e->StopVoiceAll();
      if (i % 50 == 0) (void)e->StartEmergencyVoice("/v/track1.mp3");
      (void)e->VoicePlaying();
      std::this_thread::yield();
    }
  };
  auto musicWorker = [&] {
    for (int i = 0; i < 400; i++) {
      (void)e->playFolderForGeneration(folder,
                                       i % 2 == 0 ? PlaylistOrder::kRandom : PlaylistOrder::kByName,
                                       0, GenerationRule::kMoveOn);
      e->yieldWN2ToMusic("WhiteNoise/a.wav");
      (void)e->playWN2ForGeneration(bv::fs::joinPath(folder, "b.wav"), "WhiteNoise/b.wav", 0,
                                    GenerationRule::kMoveOn);
      e->yieldMusicToWN2(bv::fs::joinPath(folder, "b.wav"));
      (void)e->Next();
      (void)e->Previous();
      (void)e->Seek(0);
      if (i % 3 == 0) e->PauseMusic();
      if (i % 9 == 0) e->StopMusic();
      if (i % 10 == 0) e->StopWN2();
      (void)e->MusicInfo();
      (void)e->WN2Info();
      std::this_thread::yield();
    }
  };
  auto settingsWorker = [&] {
    for (int i = 0; i < 400; i++) {
      // The values sweep the whole ranges, 0 to 100 for the volumes and 0 to 255 for ducking. At i
      // = 150 the call is SetVolumes(49, 51, 150).
      e->SetVolumes(i % 101, 100 - i % 101, i % 256);
      e->SetWNVolumes(i % 101, i % 101);
      // The generation returned here may already be outdated when the three calls below use it,
      // since the other workers move it on too. Both outcomes are acceptable, so their results are
      // not checked.
      auto [gen, err] = e->StopBackground();
      if (!err) {
        e->SetScheduleVolumesForGeneration(gen, 10, 20, 30);
        e->ClearScheduleMixForGeneration(gen);
        e->StopBackgroundForGeneration(gen);
      }
      // Disarming follows in the same pass, so the armed state never outlasts it. An engine left
      // armed would stay silent and frozen, and the voice queue could not drain at the end.
      if (e->ArmUpdateIfIdle()) e->DisarmUpdate();
      if (i % 40 == 0) {
        e->SetEnabled(false);
        e->SetEnabled(true);
      }
      if (i % 60 == 0) e->StopAll();
      std::this_thread::yield();
    }
  };
  std::thread t1(voiceWorker), t2(musicWorker), t3(settingsWorker);
  t1.join();
  t2.join();
  t3.join();
  // Let the pull run on its own until every queued sequence has ended.
  e->SetEnabled(true);
  // The voice worker last pauses at i = 396 but last resumes at i = 390, so it can finish with
  // voice paused. A paused queue would never run out in the wait below.
  ASSERT_FALSE(e->ResumeVoice());
  for (int i = 0; i < 2000 && e->VoicePlaying(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(e->VoicePlaying());
  // The puller leaves its loop only on this flag, and it must be joined before the engine and the
  // buffers it uses go out of scope.
  stop = true;
  puller.join();
  EXPECT_GT(pulled.load(), 0);

  e->StopAll();
  EXPECT_EQ(runOf(pull(*e, 1000), 0, mono(0)), 1000u);
}

// With the music's next track decoded at the moment it is needed, and
// ahead on the preparer's thread.
TEST(AudioEngineRun, PullThreadWithConcurrentOperations) {
  {
    SCOPED_TRACE("decoded on take");
    pullWithConcurrentOperations(Prep::kOnTake);
  }
  {
    SCOPED_TRACE("prepared by the worker");
    pullWithConcurrentOperations(Prep::kWorker);
  }
}

TEST(AudioEngineRun, CloseStopsPlaybackThenClosesTheOutput) {
  EngineRig e;
  e.table.add("/m/a.wav", constClip("a.wav", 44100, 0.5));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> pulled{0};
  std::thread output;
  // Starting as true means the later check for false can pass only if the close action really ran
  // and found the music stopped.
  bool musicAtClose = true;
  bv::AudioSink sink = [&](bv::AudioReader& reader) -> bv::Result<bv::AudioCloseFunc> {
    output = std::thread([&] {
      std::vector<uint8_t> buf(256 * 4);
      while (!stop.load()) {
        pulled += static_cast<int64_t>(reader.Read(buf.data(), buf.size()).value() / 4);
        std::this_thread::sleep_for(100us);
      }
    });
    return {[&] {
              musicAtClose = e->MusicPlaying();
              stop = true;
              // The join waits for a Read that may be in progress and needs the engine lock, so
              // Close has to call this action without holding it.
              output.join();
              return bv::Error::make("device gone");
            },
            bv::Error()};
  };
  auto [close, err] = sink(*e);
  ASSERT_FALSE(err);
  e->setSinkClose(close);
  // Looping keeps the music alive until Close. The clip lasts only 173 reads of 256 frames, and if
  // it ended by itself musicAtClose would be false without Close having stopped anything.
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kLoop, 0, GenerationRule::kMoveOn));
  while (pulled.load() < 1024) std::this_thread::sleep_for(1ms);

  EXPECT_EQ(e->Close().message(), "device gone");
  EXPECT_FALSE(musicAtClose);
  EXPECT_FALSE(output.joinable());
}

}  // namespace
}  // namespace bvtest
