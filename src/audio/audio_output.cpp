#include "audio/audio_output.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include "base/guard.h"
#include "base/log.h"

namespace bv {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

size_t framesIn(Duration d) {
  return static_cast<size_t>(d.count() * kOutputRate / kNanosPerSecond);
}

}  // namespace

OutputLoop::OutputLoop(AudioReader& reader, OpenOutputDevice open, Clock& clock)
    : reader_(reader), open_(std::move(open)), clock_(clock) {}

OutputLoop::~OutputLoop() = default;

Error OutputLoop::openFirst() {
  auto [device, err] = open_();
  if (err) return err;
  device_ = std::move(device);
  return Error();
}

void OutputLoop::stop() {
  std::lock_guard<std::mutex> g(stopMu_);
  stop_ = true;
  stopCv_.notify_all();
}

bool OutputLoop::stopped() {
  std::lock_guard<std::mutex> g(stopMu_);
  return stop_;
}

void OutputLoop::closeDevice() {
  device_.reset();
}

void OutputLoop::turn() {
  if (device_) {
    deviceTurn();
  } else {
    silentTurn();
  }
}

// A read that fails or throws is played as silence: the device must be fed,
// and the next read may well be fine (one line per run of reads that throw).
void OutputLoop::pull(uint8_t* buf, size_t frames) {
  // The guard gets the read as one reference, which its function object
  // holds in place rather than on the heap.
  struct ReadCall {
    AudioReader& reader;
    uint8_t* buf;
    size_t bytes;
    Result<size_t> got;
  } call{reader_, buf, frames * kOutputBytesPerFrame, {}};
  Error escaped = runGuarded("audio output read",
                             [&call] { call.got = call.reader.Read(call.buf, call.bytes); });
  if (escaped && !readEscaped_) logLine(escaped.message());
  readEscaped_ = static_cast<bool>(escaped);
  size_t bytes = call.bytes;
  size_t n = escaped || call.got.err ? 0 : std::min(call.got.value(), bytes);
  if (n < bytes) std::memset(buf + n, 0, bytes - n);
}

void OutputLoop::deviceTurn() {
  size_t frames = std::max<size_t>(device_->periodFrames(), 1);
  buf_.resize(frames * kOutputBytesPerFrame);
  // The whole period is pulled before the device is asked for room, so
  // nothing the reader runs happens while the device holds a buffer.
  pull(buf_.data(), frames);
  if (Error err = device_->write(buf_.data(), frames)) {
    deviceFailed(err);
    return;
  }
  if (device_->defaultChanged()) {
    logLine("audio output: the default device changed; opening it");
    device_.reset();
    if (!tryOpen()) deviceFailed(Error::make("the new default device cannot be opened"));
  }
}

// The device is gone: pull on in silence from now on, and try it again
// after the retry interval.
void OutputLoop::deviceFailed(const Error& err) {
  device_.reset();
  logLine("audio output: " + err.message() + "; playing on in silence, trying the device every " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(kOutputRetryInterval).count()) +
          " s");
  failingLogged_ = true;
  lastPull_ = clock_.now();
  nextRetry_ = lastPull_ + kOutputRetryInterval;
  carry_ = 0;
}

bool OutputLoop::tryOpen() {
  auto [device, err] = open_();
  if (err) return false;
  device_ = std::move(device);
  if (failingLogged_) logLine("audio output: device opened again");
  failingLogged_ = false;
  return true;
}

void OutputLoop::silentTurn() {
  // A clock set back or far forward since the last pull makes one interval
  // due at once (and the retry no further off than its interval).
  TimePoint now = clock_.now();
  if (now < lastPull_ || now - lastPull_ > kSilentMaxCatchUp) lastPull_ = now - kSilentPullInterval;
  if (nextRetry_ - now > kOutputRetryInterval) nextRetry_ = now + kOutputRetryInterval;
  {
    std::unique_lock<std::mutex> lk(stopMu_);
    if (clock_.waitUntil(lk, stopCv_, lastPull_ + kSilentPullInterval, [this] { return stop_; })) {
      return;
    }
  }
  now = clock_.now();
  Duration step = now - lastPull_;
  if (step < Duration(0) || step > kSilentMaxCatchUp) step = kSilentPullInterval;
  lastPull_ = now;
  // Whole frames for the time that has passed; the remainder is kept.
  int64_t scaled = step.count() * kOutputRate + carry_;
  auto frames = static_cast<size_t>(scaled / kNanosPerSecond);
  carry_ = scaled % kNanosPerSecond;
  size_t chunk = framesIn(kSilentPullInterval);
  buf_.resize(chunk * kOutputBytesPerFrame);
  while (frames > 0) {
    size_t n = std::min(frames, chunk);
    pull(buf_.data(), n);
    silentFrames_ += static_cast<int64_t>(n);
    frames -= n;
  }
  if (now >= nextRetry_ && !tryOpen()) nextRetry_ = now + kOutputRetryInterval;
}

// ---------------------------------------------------------------- the thread

namespace {

class OutputThread {
 public:
  OutputThread(AudioReader& reader, OpenOutputDevice open, Clock& clock)
      : loop_(reader, std::move(open), clock) {}
  ~OutputThread() { close(); }

  // Starts the thread and waits until it has opened the device (or failed).
  Error start() {
    auto opened = std::make_shared<std::promise<Error>>();
    std::future<Error> result = opened->get_future();
    thread_ = startThread("audio output", [this, opened] { run(*opened); });
    Error err = result.get();
    if (err) thread_.join();
    return err;
  }

  Error close() {
    std::lock_guard<std::mutex> g(closeMu_);
    loop_.stop();
    finishThread(thread_);
    return Error();
  }

 private:
  // The waiting start() gets the opening's result on every way out: what
  // escapes the opening is its error. A turn that throws loses the device;
  // the loop goes on in silence.
  void run(std::promise<Error>& opened) {
    Error err;
    if (Error escaped = runGuarded("audio output opening", [&] { err = loop_.openFirst(); })) {
      err = escaped;
    }
    opened.set_value(err);
    if (err) return;
    while (!loop_.stopped()) {
      if (Error escaped = runGuarded("audio output", [&] { loop_.turn(); })) {
        loop_.deviceFailed(escaped);
      }
    }
    loop_.closeDevice();
  }

  OutputLoop loop_;
  std::mutex closeMu_;
  std::thread thread_;
};

}  // namespace

Result<AudioCloseFunc> startOutput(AudioReader& reader, OpenOutputDevice open, Clock& clock) {
  auto output = std::make_shared<OutputThread>(reader, std::move(open), clock);
  if (Error err = output->start()) return err;
  return {[output] { return output->close(); }, Error()};
}

Result<AudioCloseFunc> newOutputSink(AudioReader& reader) {
  return startOutput(reader, openDefaultOutput);
}

}  // namespace bv
