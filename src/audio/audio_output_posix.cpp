// The audio output's device on Linux: ALSA's "default" device at 44,100 Hz,
// signed 16-bit little-endian stereo, written a whole period at a time, with
// under-runs recovered from.
#include <alsa/asoundlib.h>

#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_output.h"

namespace bv {

namespace {

constexpr unsigned kRate = 44100;
// What is queued starts within the buffer's time. The writer wakes once a
// period, twice a buffer: an idle agent's whole cost is those wake-ups, and
// a period still leaves the pull 100 ms to come back before the buffer runs
// dry (a pull takes well under a millisecond).
constexpr unsigned kBufferMicros = 200'000;
constexpr unsigned kPeriodMicros = 100'000;

// Opening devices is serialised process-wide.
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

class AlsaDevice final : public OutputDevice {
 public:
  AlsaDevice(snd_pcm_t* pcm, snd_pcm_uframes_t period) : pcm_(pcm), period_(period) {}
  ~AlsaDevice() override {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }
  AlsaDevice(const AlsaDevice&) = delete;
  AlsaDevice& operator=(const AlsaDevice&) = delete;

  size_t periodFrames() const override { return period_; }

  // Writes all frames; an under-run is recovered from, anything ALSA cannot
  // recover from (a device unplugged) loses the device.
  Error write(const uint8_t* pcm, size_t frames) override {
    size_t done = 0;
    while (done < frames) {
      snd_pcm_sframes_t w = snd_pcm_writei(pcm_, pcm + done * kOutputBytesPerFrame, frames - done);
      if (w >= 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      int rc = snd_pcm_recover(pcm_, static_cast<int>(w), 1);
      if (rc < 0) return alsaError("audio device write", rc);
    }
    return Error();
  }

 private:
  snd_pcm_t* pcm_;
  snd_pcm_uframes_t period_;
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

Result<std::unique_ptr<OutputDevice>> openDefaultOutput() {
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
  return {std::make_unique<AlsaDevice>(pcm, period), Error()};
}

}  // namespace bv
