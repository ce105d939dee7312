// The audio output's device on Windows: WASAPI in shared mode on the default
// render endpoint, event-driven, with the system converting our 44,100 Hz
// signed 16-bit stereo to the mix format (AUTOCONVERTPCM). The device is
// opened, written and closed on the output's pull thread (audio_output.cpp),
// which also reopens it when it fails or when the default device changes.
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_output.h"
#include "audio/device_watch.h"
#include "base/winhandle.h"
#include "base/wintext.h"

namespace bv {

namespace {

constexpr REFERENCE_TIME kBufferDuration = 2'000'000;  // 200 ms in 100 ns units
constexpr DWORD kSampleRate = 44100;
// A device that signals no room for this long has failed.
constexpr DWORD kStallMillis = 2000;

const CLSID kClsidDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID kIidDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const IID kIidAudioClient = {
    0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
const IID kIidAudioRenderClient = {
    0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};
const IID kIidNotificationClient = {
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
const IID kIidUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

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

// COM on the pull thread, for as long as a device is open there.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

class WasapiDevice final : public OutputDevice {
 public:
  WasapiDevice() : audioEvent_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~WasapiDevice() override {
    if (client_ && started_) client_->Stop();
    if (watch_ && enumerator_) enumerator_->UnregisterEndpointNotificationCallback(watch_);
    if (watch_) watch_->Release();
    render_.reset();
    client_.reset();
    device_.reset();
    enumerator_.reset();
  }
  WasapiDevice(const WasapiDevice&) = delete;
  WasapiDevice& operator=(const WasapiDevice&) = delete;

  Error open() {
    if (!audioEvent_) return win::lastError("CreateEvent", ::GetLastError());
    HRESULT hr = ::CoCreateInstance(kClsidDeviceEnumerator, nullptr, CLSCTX_ALL,
                                    kIidDeviceEnumerator, enumerator_.put());
    if (FAILED(hr)) return hresultError("audio device enumerator", hr);
    // Without notifications the device is still played; it is only not
    // followed when the default changes.
    watch_ = new win::DefaultDeviceWatch();
    if (FAILED(enumerator_->RegisterEndpointNotificationCallback(watch_))) {
      watch_->Release();
      watch_ = nullptr;
    }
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
    if (bufferFrames_ == 0) return Error::make("audio output buffer: no room");
    if (FAILED(hr = client_->GetService(kIidAudioRenderClient, render_.put()))) {
      return hresultError("audio render client", hr);
    }
    return Error();
  }

  // A quarter of the device buffer: the buffer holds the next periods while
  // one is pulled.
  size_t periodFrames() const override { return std::max<UINT32>(bufferFrames_ / 4, 1); }

  // Copies the frames into the device buffer as room comes free. The buffer
  // is held only for the copy: the frames were pulled before.
  Error write(const uint8_t* pcm, size_t frames) override {
    while (frames > 0) {
      UINT32 padding = 0;
      HRESULT hr = client_->GetCurrentPadding(&padding);
      if (FAILED(hr)) return hresultError("audio output padding", hr);
      UINT32 room = bufferFrames_ - std::min(padding, bufferFrames_);
      if (room == 0) {
        if (::WaitForSingleObject(audioEvent_.get(), kStallMillis) != WAIT_OBJECT_0) {
          return Error::make("audio output stalled");
        }
        continue;
      }
      auto n = static_cast<UINT32>(std::min<size_t>(room, frames));
      BYTE* data = nullptr;
      if (FAILED(hr = render_->GetBuffer(n, &data))) {
        return hresultError("audio output buffer", hr);
      }
      size_t bytes = static_cast<size_t>(n) * kOutputBytesPerFrame;
      std::memcpy(data, pcm, bytes);
      if (FAILED(hr = render_->ReleaseBuffer(n, 0))) {
        return hresultError("audio output buffer", hr);
      }
      pcm += bytes;
      frames -= n;
      // Start once the first frames are in, so the first period does not
      // run dry.
      if (!started_) {
        if (FAILED(hr = client_->Start())) return hresultError("audio output start", hr);
        started_ = true;
      }
    }
    return Error();
  }

  bool defaultChanged() override { return watch_ && watch_->changed(); }

 private:
  ComScope com_;  // first in, last out
  win::Handle audioEvent_;
  ComRef<IMMDeviceEnumerator> enumerator_;
  win::DefaultDeviceWatch* watch_ = nullptr;
  ComRef<IMMDevice> device_;
  ComRef<IAudioClient> client_;
  ComRef<IAudioRenderClient> render_;
  UINT32 bufferFrames_ = 0;
  bool started_ = false;
};

}  // namespace

namespace win {

HRESULT DefaultDeviceWatch::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (::IsEqualIID(iid, kIidUnknown) || ::IsEqualIID(iid, kIidNotificationClient)) {
    *out = static_cast<IMMNotificationClient*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG DefaultDeviceWatch::AddRef() {
  return ++refs_;
}

ULONG DefaultDeviceWatch::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT DefaultDeviceWatch::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) {
  if (flow == eRender && role == eConsole) changed_.store(true);
  return S_OK;
}

}  // namespace win

Result<std::unique_ptr<OutputDevice>> openDefaultOutput() {
  std::lock_guard<std::mutex> g(outputMu());
  auto device = std::make_unique<WasapiDevice>();
  if (Error err = device->open()) return err;
  return {std::move(device), Error()};
}

}  // namespace bv
