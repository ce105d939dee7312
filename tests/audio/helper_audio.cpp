// audio-output: starts the system's audio output on a fresh engine that holds
// one short voice clip, waits until the output has pulled the clip through
// (at most 10 s), closes the output and exits 0. Exits 2 when the output does
// not start (its error on standard error), 1 when the clip was not pulled.
#include <chrono>
#include <cstdio>
#include <thread>

#include "audio/audio.h"
#include "support/helper.h"

namespace {

int audioOutput(const std::vector<std::string>&) {
  auto clip = std::make_shared<bv::AudioClip>();
  clip->name = "track1.mp3";
  clip->samples.assign(4410, bv::Frame{0.25, -0.25});
  auto engine = bv::newAudioEngineWithSink();
  engine->SetEnabled(true);
  if (bv::Error err = engine->enqueueDecodedSequence({clip}, std::chrono::seconds(0),
                                                     bv::VoicePlace::kBehind, 0, nullptr)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  auto [close, err] = bv::newOutputSink(*engine);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  for (int i = 0; i < 1000 && engine->VoicePlaying(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool pulled = !engine->VoicePlaying();
  if (bv::Error closeErr = close()) {
    std::fprintf(stderr, "close: %s\n", closeErr.message().c_str());
    return 1;
  }
  return pulled ? 0 : 1;
}

}  // namespace

BV_HELPER_MODE("audio-output", audioOutput);
