// The audio output: a player that pulls 44,100 Hz interleaved 16-bit stereo
// PCM from a reader on its own thread and writes it to the default device.
//
// The pull thread (audio_output.cpp) is the same on every platform; only
// the device is platform code (openDefaultOutput in audio_output_posix.cpp
// and audio_output_windows.cpp). While the device is missing or failing the
// thread goes on pulling the reader at real time into silence, so that what
// is queued plays on time rather than piling up, and it tries the device
// again every kOutputRetryInterval. The pull thread never decodes, never
// touches files and waits on nothing but the device and its own clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/monotonic_clock.h"

namespace bv {

// Anything the audio output can pull PCM bytes from.
class AudioReader {
 public:
  virtual ~AudioReader() = default;
  // Fills buf with whole frames of interleaved 16-bit little-endian stereo
  // PCM and returns the number of bytes written.
  virtual Result<size_t> Read(uint8_t* buf, size_t len) = 0;
};

// Stops an output and waits for its pull thread.
using AudioCloseFunc = std::function<Error()>;
// Starts the audio output pulling from the reader; returns its close action.
using AudioSink = std::function<Result<AudioCloseFunc>(AudioReader&)>;

inline constexpr int kOutputChannels = 2;
inline constexpr int kOutputBytesPerFrame = 4;
inline constexpr int kOutputRate = 44100;

// How often a missing or failing device is tried again.
inline constexpr Duration kOutputRetryInterval = std::chrono::seconds(2);
// Without a device, the reader is pulled this often, each time for the
// time that has passed.
inline constexpr Duration kSilentPullInterval = std::chrono::milliseconds(50);
// The most time one silent pull makes up for; a longer (or negative) step of
// the clock counts as one interval, so a clock set forward or back neither
// skips the queue ahead nor stalls it.
inline constexpr Duration kSilentMaxCatchUp = std::chrono::seconds(2);

// One opened output device as the pull thread drives it: the platform's, or
// a stand-in of a test (the fault-injection seam).
class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  // Frames pulled and written at a time.
  virtual size_t periodFrames() const = 0;
  // Plays whole frames of PCM; returns once the device has taken them all,
  // so the device's own buffer paces the caller. An error means the device
  // is lost or failing; the device is then dropped.
  virtual Error write(const uint8_t* pcm, size_t frames) = 0;
  // True once the system's default output has moved to another device
  // since this one was opened.
  virtual bool defaultChanged() { return false; }
};

using OpenOutputDevice = std::function<Result<std::unique_ptr<OutputDevice>>()>;

// The turns of the pull thread, one at a time, so that tests can run them
// on a clock of their own. Only the pull thread calls openFirst and turn;
// stop may be called from any thread.
class OutputLoop {
 public:
  OutputLoop(AudioReader& reader, OpenOutputDevice open, Clock& clock);
  ~OutputLoop();
  OutputLoop(const OutputLoop&) = delete;
  OutputLoop& operator=(const OutputLoop&) = delete;

  // Opens the device for the first time; its error is the output's.
  Error openFirst();
  // One turn. With a device: one period pulled from the reader, then
  // written (the reader, and so the engine's completion callbacks, is never
  // called while the device holds a buffer). Without one: waits until the
  // next silent pull is due (or stop), pulls the time that has passed and
  // discards it, and tries the device when the retry time has come.
  void turn();
  // Ends a wait of turn and makes stopped() true.
  void stop();
  bool stopped();
  // Closes the device, on the pull thread (some systems want that).
  void closeDevice();
  // Drops the device after err: the reader is pulled on in silence from
  // now, and the device is tried again after kOutputRetryInterval.
  void deviceFailed(const Error& err);

  bool hasDevice() const { return device_ != nullptr; }
  // Frames pulled in silence since the output began.
  int64_t silentFrames() const { return silentFrames_; }

 private:
  void pull(uint8_t* buf, size_t frames);
  void deviceTurn();
  void silentTurn();
  bool tryOpen();

  AudioReader& reader_;
  OpenOutputDevice open_;
  Clock& clock_;
  std::unique_ptr<OutputDevice> device_;
  std::vector<uint8_t> buf_;
  bool readEscaped_ = false;
  TimePoint lastPull_{};
  TimePoint nextRetry_{};
  int64_t carry_ = 0;  // nanoseconds x rate not yet pulled as a whole frame
  int64_t silentFrames_ = 0;
  bool failingLogged_ = false;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
};

// An output on a pull thread of its own: the first open happens there
// before this returns, and its failure is returned (nothing is kept). The
// silent pace and the retries keep time on the monotonic clock: setting the
// PC's clock neither stalls the engine nor rushes it.
Result<AudioCloseFunc> startOutput(AudioReader& reader, OpenOutputDevice open,
                                   Clock& clock = monotonicClock());

// The system's default output device (audio_output_<platform>.cpp);
// openings are serialised process-wide.
Result<std::unique_ptr<OutputDevice>> openDefaultOutput();

// The system's audio output starter: startOutput on the default device.
// Every call adds one player that pulls from the reader until its close
// action is called; a device that cannot be opened at the start is
// reported as an error and nothing is kept.
Result<AudioCloseFunc> newOutputSink(AudioReader& reader);

}  // namespace bv
