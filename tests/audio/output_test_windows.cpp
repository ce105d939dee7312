// The WASAPI output, in a child process that starts it on the default
// device and pulls the engine through it. Under Wine the default device is
// ALSA's null device (see the test script), which takes the stream without
// pacing it; on a PC without any audio device the test is skipped.
#include <gtest/gtest.h>

#include <chrono>

#include "audio/device_watch.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

TEST(AudioOutputRun, PullsTheEngineThroughWasapi) {
  Child child(BV_TEST_HELPER_EXE, {"audio-output"});
  ProcessResult r = child.wait(std::chrono::seconds(60));
  if (r.exitCode == 2 && !underWine()) {
    GTEST_SKIP() << "no audio output: " << r.err;
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// The watch that makes the output follow the default device: only a new
// default for console playback counts; it registers with the system's
// enumerator and answers as the COM object it is.
TEST(AudioOutputRun, TheDefaultDeviceWatchNotesANewConsoleRenderDefault) {
  struct Case {
    EDataFlow flow;
    ERole role;
    bool changed;
  } cases[] = {
      {eCapture, eConsole, false},
      {eRender, eCommunications, false},
      {eRender, eMultimedia, false},
      {eRender, eConsole, true},
  };
  for (const auto& c : cases) {
    auto* watch = new bv::win::DefaultDeviceWatch();
    EXPECT_EQ(watch->OnDefaultDeviceChanged(c.flow, c.role, L"{0.0.0.00000000}.{x}"), S_OK);
    EXPECT_EQ(watch->changed(), c.changed) << c.flow << " " << c.role;
    watch->Release();
  }

  HRESULT co = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  auto* watch = new bv::win::DefaultDeviceWatch();
  IUnknown* unknown = nullptr;
  ASSERT_EQ(watch->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&unknown)), S_OK);
  unknown->Release();
  void* other = nullptr;
  EXPECT_EQ(watch->QueryInterface(__uuidof(IMMDeviceEnumerator), &other), E_NOINTERFACE);
  IMMDeviceEnumerator* enumerator = nullptr;
  HRESULT hr =
      ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                         __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator));
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(enumerator->RegisterEndpointNotificationCallback(watch), S_OK);
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(watch), S_OK);
  enumerator->Release();
  watch->Release();
  if (SUCCEEDED(co)) ::CoUninitialize();
}

}  // namespace
}  // namespace bvtest
