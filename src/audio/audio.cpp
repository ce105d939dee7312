#include "audio/audio.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "audio/decode.h"
#include "base/strings.h"

namespace bv {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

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
// same; only the per-frame bookkeeping is hoisted out of the loop.
template <bool M, bool W, bool V>
void mixRun(uint8_t* out, size_t n, const Frame* m, double mg, const Frame* w, double wg,
            const Frame* v, double vg) {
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

int64_t frameCount(const ClipRef& clip) {
  return clip ? static_cast<int64_t>(clip->samples.size()) : 0;
}

}  // namespace

const Error& errAudioInactive() {
  static const Error err = Error::make("PC audio is inactive");
  return err;
}

int16_t floatToPCM16(double x) {
  return toPCM16(x);
}

int64_t durationFrames(Duration d) {
  int64_t ns = d.count();
  double seconds =
      static_cast<double>(ns / kNanosPerSecond) + static_cast<double>(ns % kNanosPerSecond) / 1e9;
  return static_cast<int64_t>(seconds * kSampleRate);
}

AudioEngine::AudioEngine(Clock& clock, DecodeFunc decode)
    : clock_(clock), decode_(decode ? std::move(decode) : DecodeFunc(decodeAudio)) {
  sinkClose = [] { return Error(); };
}

std::shared_ptr<AudioEngine> newAudioEngineWithSink(Clock& clock, DecodeFunc decode) {
  return std::make_shared<AudioEngine>(clock, std::move(decode));
}

// ---------------------------------------------------------------- the pull

Result<size_t> AudioEngine::Read(uint8_t* buf, size_t len) {
  size_t frames = len / kOutputBytesPerFrame;
  if (frames == 0) return {0, Error()};
  std::vector<DoneFunc> done;
  {
    std::lock_guard<std::mutex> g(mu);
    mixLocked(buf, frames);
    if (!doneCallbacks.empty()) done.swap(doneCallbacks);
  }
  for (auto& fn : done) fn();
  return {frames * kOutputBytesPerFrame, Error()};
}

double AudioEngine::musicGainLocked() const {
  int64_t level = musicOverride >= 0                               ? musicOverride
                  : equalFoldAscii(musicFolder, kWhiteNoiseFolder) ? wnVolume
                                                                   : musicVolume;
  double g = static_cast<double>(level) / 100.0;
  if (voiceCurrent || !voiceQueue.empty()) {
    int64_t duck = duckOverride >= 0 ? duckOverride : duckVolume;
    if (voiceCurrent && voiceCurrent->instant) {
      bool leadIn = voiceCurrent->startGap > Duration(0) && voicePos == 0 && gapFrames > 0;
      if (!leadIn) duck = 0;
    }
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

    // Voice advance.
    if (voiceCurrent && !voicePaused && gapFrames == 0 &&
        voicePos >= frameCount(voiceCurrent->clip)) {
      nextVoiceLocked(true);
    }
    bool voiceSounding = voiceCurrent && !voicePaused;
    bool inGap = false;
    const Frame* v = nullptr;
    double vg = 0;
    if (voiceSounding) {
      int64_t vlen = frameCount(voiceCurrent->clip);
      if (gapFrames > 0) {
        inGap = true;
        n = std::min(n, gapFrames);
      } else if (voicePos < vlen) {
        v = voiceCurrent->clip->samples.data() + voicePos;
        vg = static_cast<double>(ttsVolume) / 100.0;
        n = std::min(n, vlen - voicePos);
      } else {
        n = 1;  // an empty clip: it takes one frame to pass
      }
    }
    bool idle = !voiceCurrent && hasVoiceEnd && !voicePaused;

    // Music.
    const Frame* m = nullptr;
    double mg = 0;
    if (music && !musicPaused) {
      if (musicPos >= frameCount(music)) {
        if (musicLoop || autoPlay) {
          advanceMusicLocked();
        } else {
          clearMusicLocked();
        }
      }
      if (music) {
        int64_t mlen = frameCount(music);
        if (musicPos < mlen) {
          m = music->samples.data() + musicPos;
          mg = musicGainLocked();
          n = std::min(n, mlen - musicPos);
        } else {
          n = 1;
        }
      }
    }

    // WN2, looped without a seam.
    const Frame* w = nullptr;
    double wg = 0;
    if (wn2 && !wn2->samples.empty()) {
      int64_t wlen = frameCount(wn2);
      if (wn2Pos >= wlen) wn2Pos = 0;
      w = wn2->samples.data() + wn2Pos;
      wg = static_cast<double>(wn2Override >= 0 ? wn2Override : wn2Volume) / 100.0;
      n = std::min(n, wlen - wn2Pos);
    }

    size_t run = static_cast<size_t>(n);
    kMixers[(m ? 4 : 0) | (w ? 2 : 0) | (v ? 1 : 0)](out + 4 * f, run, m, mg, w, wg, v, vg);

    if (idle) voiceIdleFrames += n;
    if (inGap) gapFrames -= n;
    if (v) voicePos += n;
    if (m) musicPos += n;
    if (w) wn2Pos += n;
    f += run;
  }
}

// ---------------------------------------------------------------- music end

void AudioEngine::advanceMusicLocked() {
  if (musicFiles.empty()) {
    music.reset();
    musicPos = 0;
    musicFolder.clear();
    autoPlay = false;
    musicLoop = false;
    return;
  }
  auto n = static_cast<int64_t>(musicFiles.size());
  int64_t step = 1;
  if (random) {
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch())
            .count() %
        kNanosPerSecond;
    if (ns < 0) ns += kNanosPerSecond;
    step = 1 + ns % n;
  }
  musicIndex = ((musicIndex + step) % n + n) % n;
  auto [clip, err] = decode_(musicFiles[static_cast<size_t>(musicIndex)]);
  if (err) {
    music.reset();
    return;
  }
  music = std::move(clip);
  musicPos = 0;
}

// ---------------------------------------------------------------- clearing

void AudioEngine::clearMusicLocked() {
  music.reset();
  musicFolder.clear();
  musicFiles.clear();
  musicPos = 0;
  musicPaused = false;
  autoPlay = false;
  musicLoop = false;
}

void AudioEngine::clearBackgroundLocked() {
  clearMusicLocked();
  wn2.reset();
  wn2Pos = 0;
  wn2Folder.clear();
  musicOverride = -1;
  duckOverride = -1;
  wn2Override = -1;
}

void AudioEngine::clearVoiceLocked() {
  voiceCurrent.reset();
  voicePos = 0;
  voiceQueue.clear();
  gapFrames = 0;
  voicePaused = false;
  doneCallbacks.clear();
  hasVoiceEnd = false;
  voiceIdleFrames = 0;
}

void AudioEngine::clearPlaybackLocked() {
  clearBackgroundLocked();
  clearVoiceLocked();
}

Error AudioEngine::gateLocked() const {
  if (!gateOpenLocked()) return errAudioInactive();
  return Error();
}

// ---------------------------------------------------------------- gate and stops

void AudioEngine::SetEnabled(bool on) {
  std::lock_guard<std::mutex> g(mu);
  enabled_ = on;
  if (!on) {
    playGeneration++;
    clearPlaybackLocked();
  }
}

void AudioEngine::StopAll() {
  std::lock_guard<std::mutex> g(mu);
  playGeneration++;
  clearPlaybackLocked();
}

Error AudioEngine::Close() {
  StopAll();
  AudioCloseFunc close;
  {
    std::lock_guard<std::mutex> g(mu);
    close = sinkClose;
  }
  return close ? close() : Error();
}

void AudioEngine::setSinkClose(AudioCloseFunc close) {
  std::lock_guard<std::mutex> g(mu);
  sinkClose = std::move(close);
}

// ---------------------------------------------------------------- views

Volumes AudioEngine::volumes() {
  std::lock_guard<std::mutex> g(mu);
  return {ttsVolume, musicVolume, duckVolume, wnVolume, wn2Volume};
}

bool AudioEngine::enabled() {
  std::lock_guard<std::mutex> g(mu);
  return enabled_;
}

AudioEngine::Counters AudioEngine::counters() {
  std::lock_guard<std::mutex> g(mu);
  return {musicPos,     wn2Pos,         voicePos,     gapFrames,    voiceIdleFrames,
          musicIndex,   playGeneration, nextSequence, instantEpoch, voiceQueue.size(),
          hasVoiceEnd,  voicePaused,    musicPaused,  installArmed, musicOverride,
          duckOverride, wn2Override};
}

}  // namespace bv
