// Instant broadcasts in the engine: the ticket and what makes it stale, the
// job count, the byte limits (a clip counted once by identity), the block's
// place in the voice queue behind other voice, and many broadcasts at once
// against the pull (named ...Run for the ThreadSanitizer run). (The lead-in
// on idle voice: engine_voice_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "audio/decode.h"
#include "engine_support.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;
using bv::Error;
using bv::InstantTicket;
using bv::kInstantJobMaxBytes;
using bv::kInstantMaxJobs;
using bv::kInstantQueueMaxBytes;

// A clip of exactly `bytes` of decoded audio (16 bytes a frame).
ClipRef clipOfBytes(const std::string& name, int64_t bytes) {
  return constClip(name, static_cast<size_t>(bytes / 16), 0.1);
}

InstantTicket ticketOf(AudioEngine& e) {
  auto [t, err] = e.instantTicket();
  EXPECT_FALSE(err) << err.message();
  return t;
}

// A broadcast of the clips as the request path queues it: ticket, budget,
// queueing under the decode lock.
Error broadcast(AudioEngine& e, const std::vector<ClipRef>& c, bv::Duration gap = 0s,
                bv::Duration leadIn = 0s) {
  auto [t, err] = e.instantTicket();
  if (err) return err;
  auto lock = e.lockInstantDecode();
  if (auto [budget, budgetErr] = e.instantBudget(t); budgetErr) return budgetErr;
  return e.enqueueInstant(c, gap, leadIn, t);
}

TEST(AudioInstant, WhatMakesTheTicketStaleOrRefusesIt) {
  struct Case {
    const char* name;
    std::function<void(AudioEngine&)> before;  // before the ticket
    std::function<void(AudioEngine&)> after;   // between ticket and queueing
    bool ticketRefused;
  } cases[] = {
      {"engine off", [](AudioEngine& e) { e.SetEnabled(false); }, nullptr, true},
      {"armed for an update", [](AudioEngine& e) { ASSERT_TRUE(e.ArmUpdateIfIdle()); }, nullptr,
       true},
      {"switched off meanwhile", nullptr, [](AudioEngine& e) { e.SetEnabled(false); }, false},
      {"armed meanwhile", nullptr, [](AudioEngine& e) { ASSERT_TRUE(e.ArmUpdateIfIdle()); }, false},
      {"StopVoiceAll (generation)", nullptr, [](AudioEngine& e) { e.StopVoiceAll(); }, false},
      {"StopMusic (generation)", nullptr, [](AudioEngine& e) { e.StopMusic(); }, false},
      {"StopCurrentVoice (epoch)", nullptr, [](AudioEngine& e) { e.StopCurrentVoice(); }, false},
      {"a priority sequence (epoch)", nullptr,
       [](AudioEngine& e) {
         auto [g, err] = e.CurrentGeneration();
         ASSERT_FALSE(err);
         ASSERT_FALSE(e.enqueueDecodedSequence(clips({constClip("track9.mp3", 5, 0.1)}), 0s,
                                               VoicePlace::kAhead, g, nullptr));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig e;
    if (c.before) c.before(*e);
    auto [t, err] = e->instantTicket();
    EXPECT_EQ(err, c.ticketRefused ? bv::errInstantInactive() : Error());
    if (c.ticketRefused) continue;
    c.after(*e);
    size_t queued = e->counters().queued;
    EXPECT_EQ(e->instantBudget(t).err, bv::errInstantInactive());
    EXPECT_EQ(e->enqueueInstant(clips({constClip("instant-1.mp3", 5, 0.1)}), 0s, 0s, t),
              bv::errInstantInactive());
    EXPECT_EQ(e->counters().queued, queued);
  }
}

TEST(AudioInstant, EightJobsUntilOneHasPlayed) {
  EngineRig e;
  // Each job has several items; jobs count by sequence.
  for (int i = 0; i < kInstantMaxJobs; i++) {
    ASSERT_FALSE(broadcast(
        *e, clips({constClip("track3.mp3", 10, 0.1), constClip("instant-1.mp3", 10, 0.1)})));
  }
  auto t = ticketOf(*e);
  EXPECT_EQ(e->instantBudget(t).err, bv::errInstantQueueFull());
  EXPECT_EQ(e->enqueueInstant(clips({constClip("instant-1.mp3", 5, 0.1)}), 0s, 0s, t),
            bv::errInstantQueueFull());
  EXPECT_EQ(e->counters().queued, 2u * kInstantMaxJobs - 1);
  // Other voice does not count.
  ASSERT_FALSE(e->enqueueDecodedSequence(clips({constClip("track1.mp3", 5, 0.1)}), 0s,
                                         VoicePlace::kBehind, e->counters().playGeneration,
                                         nullptr));
  pull(*e, 19);  // the first job's items: one frame short of its end
  EXPECT_EQ(e->instantBudget(t).err, bv::errInstantQueueFull());
  pull(*e, 2);
  EXPECT_FALSE(e->instantBudget(t).err);
  EXPECT_FALSE(broadcast(*e, clips({constClip("instant-1.mp3", 5, 0.1)})));
}

// The limits scaled down 1,024 times (32 KiB a job, 128 KiB in all), so
// the clips are small; the agent's own limits meet real MP3 files in
// instant_api_test.cpp.
TEST(AudioInstant, BudgetAndLimitsCountEachClipOnce) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kJob = kInstantJobMaxBytes / 1024, kQueue = kInstantQueueMaxBytes / 1024;
  EngineRig e;
  EXPECT_EQ(e->instantBudget(ticketOf(*e)).value(), kInstantJobMaxBytes);
  e->setInstantLimits(kJob, kQueue);
  auto t = ticketOf(*e);
  EXPECT_EQ(e->instantBudget(t).value(), kJob);

  // A job over its own limit, although the queue is empty.
  EXPECT_EQ(e->enqueueInstant(clips({clipOfBytes("instant-1.mp3", kJob + 16)}), 0s, 0s, t),
            bv::errInstantTooLarge());
  // The same clip twice in a job counts once: 2 × 20 KiB would not fit.
  ClipRef twenty = clipOfBytes("instant-1.mp3", 20 * kKiB);
  ASSERT_FALSE(e->enqueueInstant(clips({twenty, twenty}), 0s, 0s, t));
  // ... and once across jobs.
  ASSERT_FALSE(e->enqueueInstant(clips({twenty}), 0s, 0s, t));
  EXPECT_EQ(e->instantBudget(t).value(), kJob);  // 128 - 20 KiB left

  // 20 + 3 × 25 KiB queued: 33 KiB left, still a whole job's budget;
  // one more 25 KiB clip leaves 8 KiB.
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(e->enqueueInstant(clips({clipOfBytes("instant-2.mp3", 25 * kKiB)}), 0s, 0s, t));
  }
  EXPECT_EQ(e->instantBudget(t).value(), kJob);
  ASSERT_FALSE(e->enqueueInstant(clips({clipOfBytes("instant-2.mp3", 25 * kKiB)}), 0s, 0s, t));
  EXPECT_EQ(e->instantBudget(t).value(), kQueue - 120 * kKiB);
  size_t queued = e->counters().queued;
  EXPECT_EQ(e->enqueueInstant(clips({clipOfBytes("instant-3.mp3", 8 * kKiB + 16)}), 0s, 0s, t),
            bv::errInstantTooLarge());
  EXPECT_EQ(e->counters().queued, queued);
  ASSERT_FALSE(e->enqueueInstant(clips({clipOfBytes("instant-3.mp3", 8 * kKiB)}), 0s, 0s, t));
  // Full to the byte: not even a frame is left.
  EXPECT_EQ(e->instantBudget(t).err, bv::errInstantTooLarge());
  // A stop frees the room.
  e->StopVoiceAll();
  EXPECT_EQ(e->instantBudget(ticketOf(*e)).value(), kJob);
}

TEST(AudioInstant, RefusalsOfTheBlockItself) {
  EngineRig e;
  auto t = ticketOf(*e);
  struct Case {
    std::vector<ClipRef> block;
    const char* error;
  } cases[] = {
      {{}, "instant sequence is empty"},
      {{constClip("instant-1.mp3", 5, 0.1), nullptr}, "instant clip is empty"},
      {{constClip("instant-1.mp3", 0, 0.1)}, "instant clip is empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e->enqueueInstant(c.block, 0s, 0s, t).message(), c.error);
  }
  EXPECT_FALSE(e->VoicePlaying());
  // The ticket is checked first.
  e->StopCurrentVoice();
  EXPECT_EQ(e->enqueueInstant({}, 0s, 0s, t), bv::errInstantInactive());
}

TEST(AudioInstant, TheVoiceLayersOwnBoundHoldsBesideTheInstantLimits) {
  EngineRig e;
  e->setVoiceQueueLimit(1000);
  EXPECT_EQ(broadcast(*e, clips({constClip("instant-1.mp3", 100, 0.1)})), bv::errVoiceQueueFull());
  EXPECT_FALSE(e->VoicePlaying());
  EXPECT_FALSE(broadcast(*e, clips({constClip("instant-1.mp3", 10, 0.1)})));
}

TEST(AudioInstant, QueuedBehindVoiceWithGapsAndLeadInNothingAfterTheLastItem) {
  EngineRig e;
  e->SetVolumes(100, 70, 128);
  ASSERT_FALSE(e->enqueueDecodedSequence(clips({constClip("track1.mp3", 100, 0.5)}), 5ms,
                                         VoicePlace::kBehind, e->counters().playGeneration,
                                         nullptr));
  pull(*e, 50);
  // 20 ms lead-in (882 frames) is more than the track's 5 ms gap; 10 ms
  // (441 frames) between the block's items.
  ASSERT_FALSE(broadcast(
      *e, clips({constClip("track3.mp3", 30, 0.25), constClip("instant-1.mp3", 40, 0.75)}), 10ms,
      20ms));
  EXPECT_EQ(e->VoiceInfo().track, 1);  // not interrupted
  auto out = pull(*e, 50 + 882 + 30 + 441 + 40 + 10);
  size_t at = 0;
  EXPECT_EQ(runOf(out, at, mono(bv::floatToPCM16(0.5))), 50u);
  EXPECT_EQ(runOf(out, at += 50, mono(0)), 882u);
  EXPECT_EQ(runOf(out, at += 882, mono(bv::floatToPCM16(0.25))), 30u);
  EXPECT_EQ(runOf(out, at += 30, mono(0)), 441u);
  EXPECT_EQ(runOf(out, at += 441, mono(bv::floatToPCM16(0.75))), 40u);
  EXPECT_FALSE(e->VoicePlaying());
  EXPECT_EQ(e->counters().gapFrames, 0);
  EXPECT_TRUE(e->counters().hasVoiceEnd);
}

// Broadcasts from several threads while the output pulls and a stop cuts in:
// the limits hold whatever the interleaving (and ThreadSanitizer sees every
// access under its lock).
TEST(AudioEngineRun, ConcurrentInstantBroadcastsKeepTheLimits) {
  EngineRig e;
  std::atomic<bool> done{false};
  std::atomic<int> queued{0}, refused{0};
  std::thread puller([&] {
    while (!done) pull(*e, 64, 64);
  });
  std::atomic<bool> sent{false};
  std::thread stopper([&] {
    for (int i = 0; !sent; i++) {
      if (i % 4 == 0) e->StopCurrentVoice();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; s++) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 40; i++) {
        Error err = broadcast(
            *e,
            clips({constClip("track3.mp3", 200, 0.1), constClip("instant-1.mp3", 100 + s, 0.1)}),
            1ms, 2ms);
        if (err) {
          EXPECT_TRUE(bv::is(err, bv::errInstantInactive()) ||
                      bv::is(err, bv::errInstantQueueFull()))
              << err.message();
          refused++;
        } else {
          queued++;
        }
        // Never more jobs queued or playing than allowed: each has two items.
        EXPECT_LE(e->counters().queued, static_cast<size_t>(2 * kInstantMaxJobs));
      }
    });
  }
  for (auto& t : senders) t.join();
  sent = true;
  stopper.join();
  done = true;
  puller.join();
  EXPECT_EQ(queued + refused, 3 * 40);
  EXPECT_GT(queued, 0);
}

}  // namespace
}  // namespace bvtest
