// Watches the system's default render device (WASAPI endpoint
// notifications): the audio output follows it to a new device. Only
// _windows.cpp files (and the Windows tests) use this header.
#pragma once

#include <windows.h>

#include <mmdeviceapi.h>

#include <atomic>

namespace bv::win {

// Registered with a device enumerator, it notes when the default console
// render device changes; the system calls it on threads of its own.
class DefaultDeviceWatch final : public IMMNotificationClient {
 public:
  DefaultDeviceWatch() = default;
  DefaultDeviceWatch(const DefaultDeviceWatch&) = delete;
  DefaultDeviceWatch& operator=(const DefaultDeviceWatch&) = delete;

  // True once the default console render device has changed.
  bool changed() const { return changed_.load(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
    return S_OK;
  }

 private:
  ~DefaultDeviceWatch() = default;  // through Release only

  std::atomic<ULONG> refs_{1};
  std::atomic<bool> changed_{false};
};

}  // namespace bv::win
