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

AudioEngine::AudioEngine(Clock& clock, DecodeFunc decode, std::unique_ptr<TrackPreparer> preparer)
    : clock_(clock),
      decode_(decode ? std::move(decode) : DecodeFunc(decodeAudio)),
      voiceClips_(decode_),
      preparer_(preparer ? std::move(preparer) : newWorkerPreparer(decode_)) {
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
    if (!doneCallbacks_.empty()) done.swap(doneCallbacks_);
  }
  for (auto& fn : done) fn();
  return {frames * kOutputBytesPerFrame, Error()};
}

double AudioEngine::musicGainLocked() const {
  int64_t level = musicOverride_ >= 0                               ? musicOverride_
                  : equalFoldAscii(musicFolder_, kWhiteNoiseFolder) ? wnVolume_
                                                                    : musicVolume_;
  double g = static_cast<double>(level) / 100.0;
  if (voiceCurrent_ || !voiceQueue_.empty()) {
    int64_t duck = duckOverride_ >= 0 ? duckOverride_ : duckVolume_;
    if (voiceCurrent_ && voiceCurrent_->instant) {
      bool leadIn = voiceCurrent_->startGap > Duration(0) && voicePos_ == 0 && gapFrames_ > 0;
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
    if (voiceCurrent_ && !voicePaused_ && gapFrames_ == 0 &&
        voicePos_ >= frameCount(voiceCurrent_->clip)) {
      nextVoiceLocked(true);
    }
    bool voiceSounding = voiceCurrent_ && !voicePaused_;
    bool inGap = false;
    const Frame* v = nullptr;
    double vg = 0;
    if (voiceSounding) {
      int64_t vlen = frameCount(voiceCurrent_->clip);
      if (gapFrames_ > 0) {
        inGap = true;
        n = std::min(n, gapFrames_);
      } else if (voicePos_ < vlen) {
        v = voiceCurrent_->clip->samples.data() + voicePos_;
        vg = static_cast<double>(ttsVolume_) / 100.0;
        n = std::min(n, vlen - voicePos_);
      } else {
        n = 1;  // an empty clip: it takes one frame to pass
      }
    }
    bool idle = !voiceCurrent_ && hasVoiceEnd_ && !voicePaused_;

    // Music.
    const Frame* m = nullptr;
    double mg = 0;
    if (music_ && !musicPaused_) {
      bool waiting = false;
      if (musicPos_ >= frameCount(music_)) {
        if (musicLoop_ || autoPlay_) {
          waiting = !advanceMusicLocked();
        } else {
          clearMusicLocked();
        }
      }
      // While the next track is prepared the layer is silent and sets no
      // bound on the run: a later run or pull takes the track once ready.
      if (music_ && !waiting) {
        int64_t mlen = frameCount(music_);
        if (musicPos_ < mlen) {
          m = music_->samples.data() + musicPos_;
          mg = musicGainLocked();
          n = std::min(n, mlen - musicPos_);
        } else {
          n = 1;
        }
      }
    }

    // WN2, looped without a seam.
    const Frame* w = nullptr;
    double wg = 0;
    if (wn2_ && !wn2_->samples.empty()) {
      int64_t wlen = frameCount(wn2_);
      if (wn2Pos_ >= wlen) wn2Pos_ = 0;
      w = wn2_->samples.data() + wn2Pos_;
      wg = static_cast<double>(wn2Override_ >= 0 ? wn2Override_ : wn2Volume_) / 100.0;
      n = std::min(n, wlen - wn2Pos_);
    }

    // A layer at gain 0 plays on but is left out of the sum: its products
    // are zeros (clip samples are finite), and adding a zero of either sign
    // changes no sum but another zero, which converts to 0 all the same.
    size_t run = static_cast<size_t>(n);
    int mix = (m && mg != 0.0 ? 4 : 0) | (w && wg != 0.0 ? 2 : 0) | (v && vg != 0.0 ? 1 : 0);
    kMixers[mix](out + 4 * f, run, m, mg, w, wg, v, vg);

    if (idle) voiceIdleFrames_ += n;
    if (inGap) gapFrames_ -= n;
    if (v) voicePos_ += n;
    if (m) musicPos_ += n;
    if (w) wn2Pos_ += n;
    f += run;
  }
}

// ---------------------------------------------------------------- music end

bool AudioEngine::advanceMusicLocked() {
  if (musicFiles_.empty()) {
    releaseClipLocked(music_);
    musicPos_ = 0;
    musicFolder_.clear();
    autoPlay_ = false;
    musicLoop_ = false;
    musicEpoch_++;
    return true;
  }
  if (nextIndex_ < 0) planNextLocked();
  if (prepTicket_ == 0) {
    reloadTrackLocked(nextIndex_);
    return true;
  }
  std::optional<Result<ClipRef>> decoded = preparer_->take(prepTicket_);
  if (!decoded) return false;
  loadTrackLocked(nextIndex_, std::move(*decoded));
  return true;
}

void AudioEngine::planNextLocked() {
  prepTicket_ = 0;
  nextIndex_ = -1;
  if (musicFiles_.empty()) {
    preparer_->cancel();
    return;
  }
  auto n = static_cast<int64_t>(musicFiles_.size());
  int64_t step = 1;
  if (random_) {
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch())
            .count() %
        kNanosPerSecond;
    if (ns < 0) ns += kNanosPerSecond;
    step = 1 + ns % n;
  }
  nextIndex_ = ((musicIndex_ + step) % n + n) % n;
  if (music_ && nextIndex_ == loadedIndex_) {
    preparer_->cancel();
    return;
  }
  prepTicket_ = ++lastTicket_;
  preparer_->prepare(prepTicket_, musicFiles_[static_cast<size_t>(nextIndex_)]);
}

void AudioEngine::loadTrackLocked(int64_t index, Result<ClipRef> decoded) {
  musicIndex_ = index;
  musicEpoch_++;
  if (decoded.err) {
    // The position stays as it was; nothing plays until the next music
    // operation.
    releaseClipLocked(music_);
    loadedIndex_ = -1;
  } else {
    releaseClipLocked(music_);
    music_ = std::move(decoded.value());
    musicPos_ = 0;
    loadedIndex_ = index;
  }
  planNextLocked();
}

void AudioEngine::reloadTrackLocked(int64_t index) {
  musicIndex_ = index;
  musicPos_ = 0;
  musicEpoch_++;
  planNextLocked();
}

void AudioEngine::releaseClipLocked(ClipRef& clip) {
  if (clip) preparer_->retire(std::move(clip));
  clip.reset();
}

// ---------------------------------------------------------------- clearing

void AudioEngine::clearMusicLocked() {
  releaseClipLocked(music_);
  loadedIndex_ = -1;
  nextIndex_ = -1;
  prepTicket_ = 0;
  preparer_->cancel();
  musicEpoch_++;
  musicFolder_.clear();
  musicFiles_.clear();
  musicPos_ = 0;
  musicPaused_ = false;
  autoPlay_ = false;
  musicLoop_ = false;
}

void AudioEngine::clearBackgroundLocked() {
  clearMusicLocked();
  releaseClipLocked(wn2_);
  wn2Pos_ = 0;
  wn2Folder_.clear();
  musicOverride_ = -1;
  duckOverride_ = -1;
  wn2Override_ = -1;
}

void AudioEngine::clearVoiceLocked() {
  voiceCurrent_.reset();
  voicePos_ = 0;
  voiceQueue_.clear();
  gapFrames_ = 0;
  voicePaused_ = false;
  doneCallbacks_.clear();
  hasVoiceEnd_ = false;
  voiceIdleFrames_ = 0;
  voiceBytes_ = 0;
  voiceClipUses_.clear();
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
  voiceLimit_ = bytes;
}

void AudioEngine::setInstantLimits(int64_t jobBytes, int64_t queueBytes) {
  std::lock_guard<std::mutex> g(mu_);
  instantJobLimit_ = jobBytes;
  instantQueueLimit_ = queueBytes;
}

// ---------------------------------------------------------------- views

Volumes AudioEngine::volumes() {
  std::lock_guard<std::mutex> g(mu_);
  return {ttsVolume_, musicVolume_, duckVolume_, wnVolume_, wn2Volume_};
}

bool AudioEngine::enabled() {
  std::lock_guard<std::mutex> g(mu_);
  return enabled_;
}

AudioEngine::Counters AudioEngine::counters() {
  std::lock_guard<std::mutex> g(mu_);
  return {musicPos_,          wn2Pos_,          voicePos_,
          gapFrames_,         voiceIdleFrames_, musicIndex_,
          playGeneration_,    nextSequence_,    instantEpoch_,
          voiceQueue_.size(), hasVoiceEnd_,     voicePaused_,
          musicPaused_,       installArmed_,    musicOverride_,
          duckOverride_,      wn2Override_,     preparer_->preparedBytes()};
}

}  // namespace bv
