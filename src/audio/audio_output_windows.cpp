// The audio output on Windows: WASAPI in shared mode on the default render
// endpoint, event-driven, with the system converting our 44,100 Hz signed
// 16-bit stereo to the mix format (AUTOCONVERTPCM). Each player owns a thread
// that opens the device, then fills whatever room the device buffer has each
// time the device signals; a device that goes away is reopened once a second.
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/audio_output.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/winhandle.h"
#include "base/wintext.h"

namespace bv {

namespace {

constexpr REFERENCE_TIME kBufferDuration = 2'000'000;  // 200 ms in 100 ns units
constexpr DWORD kSampleRate = 44100;

const CLSID kClsidDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID kIidDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const IID kIidAudioClient = {
    0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
const IID kIidAudioRenderClient = {
    0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};

std::mutex& outputMu() {
  static std::mutex mu;
  return mu;
}

template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void** put() {
    reset();
    return reinterpret_cast<void**>(&p_);
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

Error hresultError(const std::string& what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return Error::make(what + ": " + win::errorText(static_cast<unsigned long>(hr)) + " (" + code +
                     ")");
}

class WasapiPlayer {
 public:
  explicit WasapiPlayer(AudioReader& reader)
      : reader_(reader),
        stopEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        audioEvent_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~WasapiPlayer() { close(); }

  // Starts the thread and waits until it has opened the device (or failed).
  Error start() {
    if (!stopEvent_ || !audioEvent_) return win::lastError("CreateEvent", ::GetLastError());
    auto opened = std::make_shared<std::promise<Error>>();
    std::future<Error> result = opened->get_future();
    thread_ = startThread("audio output", [this, opened] { run(*opened); });
    Error err = result.get();
    if (err) thread_.join();
    return err;
  }

  Error close() {
    std::lock_guard<std::mutex> g(closeMu_);
    if (!thread_.joinable()) return Error();
    ::SetEvent(stopEvent_.get());
    thread_.join();
    return Error();
  }

 private:
  // The waiting start() gets the opening's result on every way out: what
  // escapes the opening is its error. The loop's reads have a boundary of
  // their own (fill), so the loop goes on after a read that throws.
  void run(std::promise<Error>& opened) {
    HRESULT co = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Error err;
    if (Error escaped = runGuarded("audio output opening", [&] { err = open(); })) err = escaped;
    if (err) closeDevice();
    opened.set_value(err);
    if (!err) loop();
    closeDevice();
    if (SUCCEEDED(co)) ::CoUninitialize();
  }

  void loop() {
    HANDLE waits[2] = {stopEvent_.get(), audioEvent_.get()};
    for (;;) {
      DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, 2000);
      if (w == WAIT_OBJECT_0) return;
      Error err = fill();
      if (!err) continue;
      logLine("audio output: " + err.message());
      closeDevice();
      // Reopen the default device once a second until it works again.
      for (;;) {
        if (::WaitForSingleObject(stopEvent_.get(), 1000) == WAIT_OBJECT_0) return;
        if (!open()) break;
        closeDevice();
      }
      logLine("audio output: device reopened");
    }
  }

  Error open() {
    HRESULT hr = ::CoCreateInstance(kClsidDeviceEnumerator, nullptr, CLSCTX_ALL,
                                    kIidDeviceEnumerator, enumerator_.put());
    if (FAILED(hr)) return hresultError("audio device enumerator", hr);
    hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole,
                                              reinterpret_cast<IMMDevice**>(device_.put()));
    if (FAILED(hr)) return hresultError("default audio device", hr);
    hr = device_->Activate(kIidAudioClient, CLSCTX_ALL, nullptr, client_.put());
    if (FAILED(hr)) return hresultError("audio client", hr);

    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = kOutputChannels;
    format.nSamplesPerSec = kSampleRate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = kOutputBytesPerFrame;
    format.nAvgBytesPerSec = kSampleRate * kOutputBytesPerFrame;
    hr =
        client_->Initialize(AUDCLNT_SHAREMODE_SHARED,
                            AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                            kBufferDuration, 0, &format, nullptr);
    if (FAILED(hr)) return hresultError("audio output 44100 Hz 16-bit stereo", hr);
    if (FAILED(hr = client_->SetEventHandle(audioEvent_.get()))) {
      return hresultError("audio output event", hr);
    }
    if (FAILED(hr = client_->GetBufferSize(&bufferFrames_))) {
      return hresultError("audio output buffer", hr);
    }
    if (FAILED(hr = client_->GetService(kIidAudioRenderClient, render_.put()))) {
      return hresultError("audio render client", hr);
    }
    // Start with a full buffer, so the first period does not run dry.
    if (Error err = fill()) return err;
    if (FAILED(hr = client_->Start())) return hresultError("audio output start", hr);
    return Error();
  }

  void closeDevice() {
    if (client_) client_->Stop();
    render_.reset();
    client_.reset();
    device_.reset();
    enumerator_.reset();
  }

  // Fills the room the device buffer has with pulled frames.
  Error fill() {
    UINT32 padding = 0;
    HRESULT hr = client_->GetCurrentPadding(&padding);
    if (FAILED(hr)) return hresultError("audio output padding", hr);
    UINT32 room = bufferFrames_ - padding;
    if (room == 0) return Error();
    BYTE* data = nullptr;
    if (FAILED(hr = render_->GetBuffer(room, &data))) {
      return hresultError("audio output buffer", hr);
    }
    size_t bytes = static_cast<size_t>(room) * kOutputBytesPerFrame;
    // A read that fails or throws is played as silence; the next one may
    // well be fine (one line per run of reads that throw).
    Result<size_t> got;
    Error escaped = runGuarded("audio output read", [&] { got = reader_.Read(data, bytes); });
    if (escaped && !readEscaped_) logLine(escaped.message());
    readEscaped_ = static_cast<bool>(escaped);
    size_t n = escaped || got.err ? 0 : std::min(got.value, bytes);
    if (n < bytes) std::memset(data + n, 0, bytes - n);
    if (FAILED(hr = render_->ReleaseBuffer(room, 0))) {
      return hresultError("audio output buffer", hr);
    }
    return Error();
  }

  AudioReader& reader_;
  win::Handle stopEvent_;
  win::Handle audioEvent_;
  bool readEscaped_ = false;  // the pull thread's own
  std::mutex closeMu_;
  std::thread thread_;
  ComRef<IMMDeviceEnumerator> enumerator_;
  ComRef<IMMDevice> device_;
  ComRef<IAudioClient> client_;
  ComRef<IAudioRenderClient> render_;
  UINT32 bufferFrames_ = 0;
};

}  // namespace

Result<AudioCloseFunc> newOutputSink(AudioReader& reader) {
  std::lock_guard<std::mutex> g(outputMu());
  auto player = std::make_shared<WasapiPlayer>(reader);
  if (Error err = player->start()) return err;
  return {[player] { return player->close(); }, Error()};
}

}  // namespace bv
