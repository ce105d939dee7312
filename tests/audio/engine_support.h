// Shared by the engine tests: synthetic clips, a decoder over a table of
// clips, pulls that return the PCM as numbers, and a way in to queue instant
// blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "base/fs.h"

namespace bv {

struct AudioEngineTestAccess {
  static void queueInstant(AudioEngine& e, const std::vector<ClipRef>& clips, Duration gap,
                           Duration leadIn) {
    std::lock_guard<std::mutex> g(e.mu_);
    e.queueInstantLocked(clips, gap, leadIn, e.playGeneration_);
  }
};

}  // namespace bv

namespace bvtest {

using bv::AudioEngine;
using bv::ClipRef;
using bv::Frame;
using bv::GenerationRule;
using bv::PlaylistOrder;
using bv::Repeat;
using bv::VoicePlace;

// frames copies of one stereo value.
inline ClipRef constClip(const std::string& name, size_t frames, double left, double right) {
  auto c = std::make_shared<bv::AudioClip>();
  c->name = name;
  c->samples.assign(frames, Frame{left, right});
  return c;
}

inline ClipRef constClip(const std::string& name, size_t frames, double value) {
  return constClip(name, frames, value, value);
}

// The given values, one frame each, the same on both channels.
inline ClipRef valuesClip(const std::string& name, const std::vector<double>& values) {
  auto c = std::make_shared<bv::AudioClip>();
  c->name = name;
  for (double v : values) c->samples.push_back(Frame{v, v});
  return c;
}

// Decodes the paths it knows into their clips and fails for any other path
// the way a missing file fails; records every path asked for.
class ClipTable {
 public:
  void add(const std::string& path, ClipRef clip) {
    std::lock_guard<std::mutex> g(mu_);
    clips_[path] = std::move(clip);
  }
  bv::DecodeFunc decoder() {
    return [this](const std::string& path) -> bv::Result<ClipRef> {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(path);
      auto it = clips_.find(path);
      if (it == clips_.end()) {
        return bv::Error::make("open " + path + ": no such file or directory");
      }
      return {it->second, bv::Error()};
    };
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // The last element of each path asked for.
  std::vector<std::string> callNames() {
    std::vector<std::string> out;
    for (const auto& p : calls()) out.push_back(bv::fs::baseName(p));
    return out;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, ClipRef> clips_;
  std::vector<std::string> calls_;
};

struct Sample {
  int16_t left = 0;
  int16_t right = 0;
  bool operator==(const Sample&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Sample& s) {
  return os << "(" << s.left << "," << s.right << ")";
}

// Pulls frames through Read in buffers of at most chunk frames.
inline std::vector<Sample> pull(AudioEngine& e, size_t frames, size_t chunk = 4096) {
  std::vector<Sample> out;
  out.reserve(frames);
  std::vector<uint8_t> buf;
  while (out.size() < frames) {
    size_t n = std::min(chunk, frames - out.size());
    buf.assign(n * 4, 0xEE);
    auto [got, err] = e.Read(buf.data(), buf.size());
    EXPECT_FALSE(err);
    EXPECT_EQ(got, n * 4);
    for (size_t i = 0; i < n; i++) {
      const uint8_t* p = buf.data() + 4 * i;
      out.push_back(
          {static_cast<int16_t>(p[0] | (p[1] << 8)), static_cast<int16_t>(p[2] | (p[3] << 8))});
    }
  }
  return out;
}

// One pulled value on both channels.
inline Sample mono(int16_t v) {
  return {v, v};
}

// How many of the samples, from the start, equal s.
inline size_t runOf(const std::vector<Sample>& v, size_t from, Sample s) {
  size_t n = 0;
  while (from + n < v.size() && v[from + n] == s) n++;
  return n;
}

// How the rig's engine prepares the music's next track: decoded when the
// player takes it, in the order and at the moments a player that decodes
// each track when it needs it would decode (what the exact-output tests
// check), or ahead on the preparer's worker thread as in the agent.
enum class Prep { kOnTake, kWorker };

// An engine over a clip table, active, with the start volumes.
struct EngineRig {
  ClipTable table;
  std::shared_ptr<AudioEngine> engine;
  explicit EngineRig(bv::Clock& clock = bv::systemClock(), Prep prep = Prep::kOnTake) {
    auto decode = table.decoder();
    engine = bv::newAudioEngineWithSink(
        clock, decode, prep == Prep::kOnTake ? bv::newDecodeOnTakePreparer(decode) : nullptr);
    engine->SetEnabled(true);
  }
  AudioEngine& operator*() { return *engine; }
  AudioEngine* operator->() { return engine.get(); }
};

inline std::vector<ClipRef> clips(std::initializer_list<ClipRef> l) {
  return std::vector<ClipRef>(l);
}

}  // namespace bvtest
