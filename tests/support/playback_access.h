// The engine behind a playback, for the tests that check what the shop
// would hear (volumes, gate, layers, counters) after driving the agent
// through its own operations. Only programs that link the playback module
// include it.
#pragma once

#include "audio/audio.h"
#include "playback/playback.h"

namespace bv {

struct PlaybackTestAccess {
  static AudioEngine& engine(Playback& playback) { return *playback.audio_; }
};

}  // namespace bv

namespace bvtest {

inline bv::AudioEngine& engineOf(bv::Playback& playback) {
  return bv::PlaybackTestAccess::engine(playback);
}

}  // namespace bvtest
