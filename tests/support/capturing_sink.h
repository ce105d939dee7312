// The audio output as a test sees it: a sink that keeps the reader the agent
// hands over, from which the test pulls the mixed PCM itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio/audio_output.h"
#include "gtest/gtest.h"

namespace bvtest {

using bv::AudioCloseFunc;
using bv::AudioReader;
using bv::AudioSink;
using bv::Error;
using bv::Result;

// The audio output as a test sees it: it keeps the reader the agent hands
// over, and the test pulls from it.
struct CapturingSink {
  AudioReader* reader = nullptr;
  int starts = 0;
  int closes = 0;

  AudioSink sink() {
    return [this](AudioReader& r) -> Result<AudioCloseFunc> {
      reader = &r;
      starts++;
      return {[this] {
                closes++;
                return Error();
              },
              Error()};
    };
  }

  // Pulls frames of interleaved 16-bit stereo samples.
  std::vector<int16_t> pull(size_t frames) {
    std::vector<int16_t> out(frames * 2);
    if (reader == nullptr) {
      ADD_FAILURE() << "the audio output was never started";
      return out;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(out.data());
    size_t want = out.size() * sizeof(int16_t);
    for (size_t done = 0; done < want;) {
      auto [n, err] = reader->Read(bytes + done, want - done);
      if (err || n == 0) {
        ADD_FAILURE() << "the engine gave no PCM";
        break;
      }
      done += n;
    }
    return out;
  }
};

inline int peak(const std::vector<int16_t>& pcm) {
  int p = 0;
  for (int16_t s : pcm) p = std::max(p, std::abs(static_cast<int>(s)));
  return p;
}

}  // namespace bvtest
