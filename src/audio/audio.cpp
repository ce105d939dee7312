#include "audio/audio.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "audio/decode.h"
#include "base/strings.h"

namespace bv {

namespace {

inline int16_t toPCM16(double x) {
  x = x > 1.0 ? 1.0 : x;
  x = x < -1.0 ? -1.0 : x;
  return static_cast<int16_t>(x * 32767.0);
}

inline void putFrame(uint8_t* out, double left, double right) {
  auto l = static_cast<uint16_t>(toPCM16(left));
  auto r = static_cast<uint16_t>(toPCM16(right));
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t both = l | static_cast<uint32_t>(r) << 16;
    std::memcpy(out, &both, 4);
  } else {
    out[0] = static_cast<uint8_t>(l);
    out[1] = static_cast<uint8_t>(l >> 8);
    out[2] = static_cast<uint8_t>(r);
    out[3] = static_cast<uint8_t>(r >> 8);
  }
}

// Mixes n frames of the layers that sound, in the order music, WN2, voice,
// each scaled by its gain. The products and sums are the same operations in
// the same order as a frame-by-frame mix, so the output is bit for bit the
// same; only the per-frame bookkeeping is hoisted out of the loop. With no
// layer sounding the run is silence: zeros, without a pass over the frames.
template <bool M, bool W, bool V>
void mixRun(uint8_t* out, size_t n, const Frame* m, double mg, const Frame* w, double wg,
            const Frame* v, double vg) {
  if constexpr (!M && !W && !V) {
    std::memset(out, 0, n * kOutputBytesPerFrame);
    return;
  }
  for (size_t i = 0; i < n; i++) {
    double left = 0.0, right = 0.0;
    if constexpr (M) {
      left = m[i].left * mg;
      right = m[i].right * mg;
    }
    if constexpr (W) {
      left += w[i].left * wg;
      right += w[i].right * wg;
    }
    if constexpr (V) {
      left += v[i].left * vg;
      right += v[i].right * vg;
    }
    putFrame(out + 4 * i, left, right);
  }
}

using MixFn = void (*)(uint8_t*, size_t, const Frame*, double, const Frame*, double, const Frame*,
                       double);

constexpr MixFn kMixers[8] = {
    mixRun<false, false, false>, mixRun<false, false, true>, mixRun<false, true, false>,
    mixRun<false, true, true>,   mixRun<true, false, false>, mixRun<true, false, true>,
    mixRun<true, true, false>,   mixRun<true, true, true>,
};

}  // namespace

const Error& errAudioInactive() {
  static const Error err = Error::make("PC audio is inactive");
  return err;
}

int16_t floatToPCM16(double x) {
  return toPCM16(x);
}

AudioEngine::AudioEngine(Clock& clock, DecodeFunc decode, std::unique_ptr<TrackPreparer> preparer)
    : decode_(decode ? std::move(decode) : DecodeFunc(decodeAudio)),
      voiceClips_(decode_),
      preparer_(preparer ? std::move(preparer) : newWorkerPreparer(decode_)),
      music_(clock, *preparer_),
      noise_(*preparer_, kDefaultVolumes.wn2) {
  sinkClose_ = [] { return Error(); };
}

std::shared_ptr<AudioEngine> newAudioEngineWithSink(Clock& clock, DecodeFunc decode,
                                                    std::unique_ptr<TrackPreparer> preparer) {
  return std::make_shared<AudioEngine>(clock, std::move(decode), std::move(preparer));
}

// ---------------------------------------------------------------- the pull

Result<size_t> AudioEngine::Read(uint8_t* buf, size_t len) {
  size_t frames = len / kOutputBytesPerFrame;
  if (frames == 0) return {0, Error()};
  std::vector<DoneFunc> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    mixLocked(buf, frames);
    voice_.takeDone(done);
  }
  for (auto& fn : done) fn();
  return {frames * kOutputBytesPerFrame, Error()};
}

double AudioEngine::musicGainLocked() const {
  int64_t level = musicOverride_ >= 0                                  ? musicOverride_
                  : equalFoldAscii(music_.folder(), kWhiteNoiseFolder) ? wnVolume_
                                                                       : musicVolume_;
  double g = static_cast<double>(level) / 100.0;
  if (voice_.active()) {
    int64_t duck = duckOverride_ >= 0 ? duckOverride_ : duckVolume_;
    if (voice_.instantSounding()) duck = 0;
    g = g * (static_cast<double>(duck) / 255.0);
  }
  return g;
}

// Walks the buffer in runs of frames over which nothing but the positions
// changes: a run ends where a clip ends, the WN2 loop wraps or a voice gap
// runs out. The per-frame steps (voice advance, end of a music track, WN2
// wrap) happen at the start of each run, where a frame-by-frame walk would
// meet them.
void AudioEngine::mixLocked(uint8_t* out, size_t frames) {
  if (!gateOpenLocked()) {
    std::memset(out, 0, frames * kOutputBytesPerFrame);
    return;
  }
  size_t f = 0;
  while (f < frames) {
    int64_t n = static_cast<int64_t>(frames - f);
    // The gate is open: a sequence that ends under the live generation
    // keeps its completion callback.
    VoiceQueue::Run voice = voice_.beginRun(playGeneration_, n);
    const Frame* v = voice.frames;
    const Frame* m = music_.beginRun(n);
    const Frame* w = noise_.beginRun(n);
    double vg = v ? static_cast<double>(ttsVolume_) / 100.0 : 0;
    double mg = m ? musicGainLocked() : 0;
    double wg =
        w ? static_cast<double>(wn2Override_ >= 0 ? wn2Override_ : noise_.volume()) / 100.0 : 0;

    // A layer at gain 0 plays on but is left out of the sum: its products
    // are zeros (clip samples are finite), and adding a zero of either sign
    // changes no sum but another zero, which converts to 0 all the same.
    size_t run = static_cast<size_t>(n);
    int mix = (m && mg != 0.0 ? 4 : 0) | (w && wg != 0.0 ? 2 : 0) | (v && vg != 0.0 ? 1 : 0);
    kMixers[mix](out + 4 * f, run, m, mg, w, wg, v, vg);

    voice_.endRun(voice, n);
    music_.endRun(m, n);
    noise_.endRun(w, n);
    f += run;
  }
}

// ---------------------------------------------------------------- clearing

void AudioEngine::clearBackgroundLocked() {
  music_.clear();
  noise_.stop();
  musicOverride_ = -1;
  duckOverride_ = -1;
  wn2Override_ = -1;
}

void AudioEngine::clearPlaybackLocked() {
  clearBackgroundLocked();
  voice_.clear();
}

Error AudioEngine::gateLocked() const {
  if (!gateOpenLocked()) return errAudioInactive();
  return Error();
}

// ---------------------------------------------------------------- gate and stops

void AudioEngine::SetEnabled(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  enabled_ = on;
  if (!on) {
    playGeneration_++;
    clearPlaybackLocked();
  }
}

void AudioEngine::StopAll() {
  std::lock_guard<std::mutex> g(mu_);
  playGeneration_++;
  clearPlaybackLocked();
}

Error AudioEngine::Close() {
  StopAll();
  AudioCloseFunc close;
  {
    std::lock_guard<std::mutex> g(mu_);
    close = sinkClose_;
  }
  return close ? close() : Error();
}

void AudioEngine::setSinkClose(AudioCloseFunc close) {
  std::lock_guard<std::mutex> g(mu_);
  sinkClose_ = std::move(close);
}

void AudioEngine::setVoiceQueueLimit(int64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  voice_.setLimit(bytes);
}

void AudioEngine::setInstantLimits(int64_t jobBytes, int64_t queueBytes) {
  std::lock_guard<std::mutex> g(mu_);
  instant_.setLimits(jobBytes, queueBytes);
}

// ---------------------------------------------------------------- generations

Result<uint64_t> AudioEngine::CurrentGeneration() {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return {0, e};
  return {playGeneration_, Error()};
}

Result<uint64_t> AudioEngine::StopBackground() {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return {0, e};
  playGeneration_++;
  clearBackgroundLocked();
  return {playGeneration_, Error()};
}

bool AudioEngine::StopBackgroundForGeneration(uint64_t generation) {
  std::lock_guard<std::mutex> g(mu_);
  if (!gateOpenLocked() || generation != playGeneration_) return false;
  playGeneration_++;
  clearBackgroundLocked();
  return true;
}

bool AudioEngine::SetScheduleVolumesForGeneration(uint64_t generation, int64_t musicLevel,
                                                  int64_t duckLevel, int64_t wn2Level) {
  std::lock_guard<std::mutex> g(mu_);
  if (!gateOpenLocked() || generation != playGeneration_) return false;
  musicOverride_ = musicLevel;
  duckOverride_ = duckLevel;
  wn2Override_ = wn2Level;
  return true;
}

bool AudioEngine::ClearScheduleMixForGeneration(uint64_t generation) {
  std::lock_guard<std::mutex> g(mu_);
  if (!enabled_ || generation != playGeneration_) return false;
  musicOverride_ = -1;
  duckOverride_ = -1;
  wn2Override_ = -1;
  return true;
}

// ---------------------------------------------------------------- update arming

bool AudioEngine::ArmUpdateIfIdle() {
  std::lock_guard<std::mutex> g(mu_);
  if (installArmed_ || voice_.active()) return false;
  installArmed_ = true;
  return true;
}

void AudioEngine::DisarmUpdate() {
  std::lock_guard<std::mutex> g(mu_);
  installArmed_ = false;
}

// ---------------------------------------------------------------- views

Volumes AudioEngine::volumes() {
  std::lock_guard<std::mutex> g(mu_);
  return {ttsVolume_, musicVolume_, duckVolume_, wnVolume_, noise_.volume()};
}

bool AudioEngine::enabled() {
  std::lock_guard<std::mutex> g(mu_);
  return enabled_;
}

AudioEngine::Counters AudioEngine::counters() {
  std::lock_guard<std::mutex> g(mu_);
  VoiceQueue::Counters voice = voice_.counters();
  MusicPlayer::Counters music = music_.counters();
  return {music.position,  noise_.position(),  voice.position,
          voice.gapFrames, voice.idleFrames,   music.index,
          playGeneration_, voice.nextSequence, instant_.epoch(),
          voice.queued,    voice.hasEnded,     voice.paused,
          music.paused,    installArmed_,      musicOverride_,
          duckOverride_,   wn2Override_,       preparer_->preparedBytes()};
}

}  // namespace bv
