// The audio output on Linux: ALSA's "default" device at 44,100 Hz, signed
// 16-bit little-endian stereo, fed by a pull thread that writes whole periods
// and recovers from under-runs.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_output.h"
#include "base/guard.h"
#include "base/log.h"

namespace bv {

namespace {

constexpr unsigned kRate = 44100;
constexpr unsigned kBufferMicros = 200'000;
constexpr unsigned kPeriodMicros = 50'000;

// Opening devices is serialised process-wide; each call adds its own player.
std::mutex& outputMu() {
  static std::mutex mu;
  return mu;
}

// ALSA reports its own failures on standard error in a form of its own; the
// errors it returns are reported by the caller instead.
void quietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

Error alsaError(const std::string& what, int rc) {
  return Error::make(what + ": " + snd_strerror(rc));
}

class AlsaPlayer {
 public:
  AlsaPlayer(snd_pcm_t* pcm, snd_pcm_uframes_t period, AudioReader& reader)
      : pcm_(pcm), period_(period), reader_(reader) {}
  ~AlsaPlayer() { close(); }

  void start() {
    thread_ = startThread("audio output", [this] { run(); });
  }

  Error close() {
    std::lock_guard<std::mutex> g(closeMu_);
    if (!pcm_) return Error();
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_);
    int rc = snd_pcm_close(pcm_);
    pcm_ = nullptr;
    if (rc < 0) return alsaError("close audio output", rc);
    return Error();
  }

 private:
  // The pull loop. A period that the reader fails to give, or whose read
  // throws, is played as silence and the loop goes on: the device must be
  // fed, and the next period may well be fine.
  void run() {
    std::vector<uint8_t> buf(period_ * kOutputBytesPerFrame);
    bool failing = false;
    bool readEscaped = false;
    while (!stop_.load()) {
      Result<size_t> got;
      Error escaped =
          runGuarded("audio output read", [&] { got = reader_.Read(buf.data(), buf.size()); });
      // One line per run of failing reads, not one per period.
      if (escaped && !readEscaped) logLine(escaped.message());
      readEscaped = static_cast<bool>(escaped);
      size_t n = escaped ? 0 : std::min(got.value, buf.size());
      if (escaped || got.err || n == 0) {
        std::fill(buf.begin(), buf.end(), 0);
        n = buf.size();
      }
      auto frames = static_cast<snd_pcm_uframes_t>(n / kOutputBytesPerFrame);
      snd_pcm_uframes_t done = 0;
      while (done < frames && !stop_.load()) {
        snd_pcm_sframes_t w =
            snd_pcm_writei(pcm_, buf.data() + done * kOutputBytesPerFrame, frames - done);
        if (w >= 0) {
          done += static_cast<snd_pcm_uframes_t>(w);
          failing = false;
          continue;
        }
        int rc = snd_pcm_recover(pcm_, static_cast<int>(w), 1);
        if (rc >= 0) continue;
        if (!failing) logLine("audio output: " + std::string(snd_strerror(rc)));
        failing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        snd_pcm_prepare(pcm_);
      }
    }
  }

  std::mutex closeMu_;
  snd_pcm_t* pcm_;
  snd_pcm_uframes_t period_;
  AudioReader& reader_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Error configure(snd_pcm_t* pcm, snd_pcm_uframes_t* period) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int rc = snd_pcm_hw_params_any(pcm, hw);
  if (rc < 0) return alsaError("audio output parameters", rc);
  if ((rc = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0 ||
      (rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (rc = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
      (rc = snd_pcm_hw_params_set_channels(pcm, hw, kOutputChannels)) < 0 ||
      (rc = snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0)) < 0) {
    return alsaError("audio output format 44100 Hz S16_LE stereo", rc);
  }
  unsigned buffer = kBufferMicros, periodTime = kPeriodMicros;
  int dir = 0;
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, &dir);
  dir = 0;
  snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodTime, &dir);
  if ((rc = snd_pcm_hw_params(pcm, hw)) < 0) return alsaError("audio output parameters", rc);
  snd_pcm_uframes_t bufferFrames = 0;
  dir = 0;
  snd_pcm_hw_params_get_period_size(hw, period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames);
  if (*period == 0) *period = 1024;

  // Start playing once the buffer is full, so the first periods do not run
  // dry; wake the writer a period at a time.
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if ((rc = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
      (rc = snd_pcm_sw_params_set_start_threshold(pcm, sw, bufferFrames / *period * *period)) < 0 ||
      (rc = snd_pcm_sw_params_set_avail_min(pcm, sw, *period)) < 0 ||
      (rc = snd_pcm_sw_params(pcm, sw)) < 0) {
    return alsaError("audio output parameters", rc);
  }
  if ((rc = snd_pcm_prepare(pcm)) < 0) return alsaError("audio output prepare", rc);
  return Error();
}

}  // namespace

Result<AudioCloseFunc> newOutputSink(AudioReader& reader) {
  std::lock_guard<std::mutex> g(outputMu());
  snd_lib_error_set_handler(quietAlsaErrors);
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
  if (rc < 0) return alsaError("open audio device \"default\"", rc);
  snd_pcm_uframes_t period = 0;
  if (Error err = configure(pcm, &period)) {
    snd_pcm_close(pcm);
    return err;
  }
  auto player = std::make_shared<AlsaPlayer>(pcm, period, reader);
  player->start();
  return {[player] { return player->close(); }, Error()};
}

}  // namespace bv
