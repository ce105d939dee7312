// Simulated hours through the engine, pulled as the output pulls it: folder
// playlists looping (decoded ahead by the preparer's worker), voice tracks
// queued and stopped, instant broadcasts queued and stopped. The memory
// held must stay flat: the heap, the engine's own queues and (in a build
// without a sanitizer) the process's resident memory, sampled every
// simulated minute.
//
// BV_SOAK_MINUTES  the simulated minutes (default 60)
// BV_SOAK_CSV      a file the curve is written to, one line a minute
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/decode.h"
#include "base/fs.h"
#include "support/fixtures.h"
#include "support/heap_counters.h"
#include "support/platform.h"
#include "support/soak.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;

struct MemorySample {
  int64_t minute;
  int64_t heap;      // bytes held through operator new
  int64_t resident;  // bytes, -1 when unknown
  size_t voiceQueued;
  int64_t prepared;
};

// Pulls the frames of `d` in the output's buffers.
void pullFor(bv::AudioEngine& e, bv::Duration d, std::vector<uint8_t>& buf) {
  for (int64_t left = bv::durationFrames(d); left > 0;) {
    const size_t frames = std::min<int64_t>(left, static_cast<int64_t>(buf.size() / 4));
    auto [n, err] = e.Read(buf.data(), frames * 4);
    ASSERT_FALSE(err);
    ASSERT_EQ(n, frames * 4);
    left -= static_cast<int64_t>(frames);
  }
}

// The highest of the samples' values in [from, to).
template <typename Of>
int64_t highest(const std::vector<MemorySample>& s, size_t from, size_t to, Of of) {
  int64_t most = 0;
  for (size_t i = from; i < to; ++i) most = std::max(most, of(s[i]));
  return most;
}
template <typename Of>
int64_t lowest(const std::vector<MemorySample>& s, size_t from, size_t to, Of of) {
  int64_t least = INT64_MAX;
  for (size_t i = from; i < to; ++i) least = std::min(least, of(s[i]));
  return least;
}

TEST(MixerSoak, SimulatedHoursKeepTheMemoryFlat) {
  const int64_t minutes = std::max<int64_t>(settingFromEnvironment("BV_SOAK_MINUTES", 60), 4);
  TempDir dir;
  const std::string music = dir.file("Music");
  ASSERT_FALSE(bv::fs::mkdirAll(music));
  for (const char* name : {"tone-440-1s.mp3", "speech-44100-stereo.mp3", "silence-1s.wav",
                           "welcome-44100-stereo.wav"}) {
    writeAll(bv::fs::joinPath(music, name), readAll(fixture(name)));
  }
  const std::string voice[2] = {fixture("speech-44100-mono.mp3"), fixture("tone-440-1s.wav")};
  const std::string broadcast = readAll(fixture("welcome-44100-stereo.mp3"));

  // The heap counts only when the program counts it (support/heap_watch.h).
  const int64_t before = bvtest::heap::liveBytes.load();
  auto probe = std::make_unique<std::vector<char>>(1 << 20);
  const bool heapCounted = bvtest::heap::liveBytes.load() >= before + (1 << 20);
  probe.reset();

  auto engine = bv::newAudioEngineWithSink();
  bv::AudioEngine& e = *engine;
  e.SetEnabled(true);
  std::vector<uint8_t> buf(4096 * 4);
  std::vector<MemorySample> samples;
  int refusedInstants = 0, refusedVoice = 0;
  for (int64_t m = 0; m < minutes; ++m) {
    SCOPED_TRACE("minute " + std::to_string(m));
    if (m % 10 == 0) {
      ASSERT_FALSE(e.playFolderForGeneration(
          music, m % 20 == 0 ? bv::PlaylistOrder::kByName : bv::PlaylistOrder::kRandom, 0,
          bv::GenerationRule::kMoveOn));
    }
    for (int i = 0; i < 2; ++i) {
      bv::Error err = e.enqueueClip(voice[i], 2s);
      if (is(err, bv::errVoiceQueueFull())) {
        ++refusedVoice;
      } else {
        ASSERT_FALSE(err) << err.message();
      }
    }
    {
      // An instant broadcast the way the device API queues one.
      auto [ticket, ticketErr] = e.instantTicket();
      ASSERT_FALSE(ticketErr) << ticketErr.message();
      std::unique_lock<std::mutex> decoding = e.lockInstantDecode();
      auto [budget, budgetErr] = e.instantBudget(ticket);
      if (is(budgetErr, bv::errInstantQueueFull())) {
        ++refusedInstants;
      } else {
        ASSERT_FALSE(budgetErr) << budgetErr.message();
        auto [clip, decodeErr] = bv::decodeInstantMP3(broadcast, budget, "broadcast.mp3");
        ASSERT_FALSE(decodeErr) << decodeErr.message();
        bv::Error err = e.enqueueInstant({clip, clip}, 1s, 500ms, ticket);
        if (is(err, bv::errInstantQueueFull()) || is(err, bv::errVoiceQueueFull())) {
          ++refusedInstants;
        } else {
          ASSERT_FALSE(err) << err.message();
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(pullFor(e, 20s, buf));
    if (m % 3 == 1) e.StopVoiceAll();      // voice and broadcasts stopped in the middle
    if (m % 5 == 4) e.StopCurrentVoice();  // or only the clip playing
    ASSERT_NO_FATAL_FAILURE(pullFor(e, 40s, buf));
    bv::AudioEngine::Counters c = e.counters();
    samples.push_back(
        {m + 1, bvtest::heap::liveBytes.load(), residentBytes(), c.queued, c.preparedBytes});
  }
  EXPECT_TRUE(e.MusicPlaying()) << "the playlist stopped looping";
  EXPECT_FALSE(e.Close());

  if (const char* csv = std::getenv("BV_SOAK_CSV"); csv != nullptr && *csv != '\0') {
    std::ofstream out(csv);
    out << "minute,heap_bytes,resident_bytes,voice_queued,prepared_bytes\n";
    for (const MemorySample& s : samples) {
      out << s.minute << ',' << s.heap << ',' << s.resident << ',' << s.voiceQueued << ','
          << s.prepared << '\n';
    }
  }

  // The level after the first minutes (the most it reached then) against
  // the level at the end (the least of the last quarter): a leak raises
  // even the least.
  const size_t warm = std::max<size_t>(1, samples.size() / 4);
  const size_t tail = samples.size() - warm;
  auto heapOf = [](const MemorySample& s) { return s.heap; };
  auto residentOf = [](const MemorySample& s) { return s.resident; };
  const int64_t heapStart = highest(samples, 0, warm, heapOf);
  const int64_t heapEnd = lowest(samples, tail, samples.size(), heapOf);
  const int64_t residentStart = highest(samples, 0, warm, residentOf);
  const int64_t residentEnd = lowest(samples, tail, samples.size(), residentOf);
  std::printf(
      "mixer soak: %lld simulated minutes; heap %lld -> %lld bytes%s; resident %lld -> %lld "
      "bytes; %d broadcasts and %d voice clips refused as the queue was full\n",
      static_cast<long long>(minutes), static_cast<long long>(heapStart),
      static_cast<long long>(heapEnd), heapCounted ? "" : " (not counted here)",
      static_cast<long long>(residentStart), static_cast<long long>(residentEnd), refusedInstants,
      refusedVoice);
  std::printf("mixer soak resident memory: start %lld end %lld\n",
              static_cast<long long>(samples.front().resident),
              static_cast<long long>(samples.back().resident));

  // Nothing piles up in the engine: at most the items of one minute queued.
  for (const MemorySample& s : samples) {
    EXPECT_LE(s.voiceQueued, 8u) << "minute " << s.minute;
  }
  if (heapCounted) {
    EXPECT_LE(heapEnd, heapStart + (4 << 20)) << "the heap grew over the simulated time";
  }
  if (!kSanitizedBuild && residentStart > 0) {
    EXPECT_LE(residentEnd, residentStart + residentStart / 10 + (16 << 20))
        << "the resident memory grew over the simulated time";
  }
}

}  // namespace
}  // namespace bvtest
