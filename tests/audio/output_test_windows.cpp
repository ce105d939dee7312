// The WASAPI output, in a child process. Under Wine there is no sound card
// here, so for the length of the test Wine's ALSA driver is told (through its
// own registry setting, restored afterwards) to offer ALSA's file plugin as
// the output device: the engine is then pulled through WASAPI, Wine's audio
// stack and ALSA into a file.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/wintext.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

// The Unix path of a Windows path under Wine.
std::string unixPath(const std::string& path) {
  using Fn = char*(__cdecl*)(const wchar_t*);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return "";
  char* unix = fn(bv::win::widen(path).c_str());
  if (!unix) return "";
  std::string out(unix);
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return out;
}

// Sets Wine's list of ALSA output devices and puts back what was there.
class WineAlsaDevices {
 public:
  explicit WineAlsaDevices(const std::string& device) {
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                          &key_, nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(key_, kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      std::vector<BYTE> old(size);
      ::RegQueryValueExW(key_, kValue, nullptr, &type, old.data(), &size);
      saved_ = std::make_pair(type, old);
    }
    std::wstring list = bv::win::widen(device);
    list.push_back(L'\0');
    list.push_back(L'\0');
    ok_ =
        ::RegSetValueExW(key_, kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                         static_cast<DWORD>(list.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~WineAlsaDevices() {
    if (!key_) return;
    if (saved_) {
      ::RegSetValueExW(key_, kValue, 0, saved_->first, saved_->second.data(),
                       static_cast<DWORD>(saved_->second.size()));
    } else {
      ::RegDeleteValueW(key_, kValue);
    }
    ::RegCloseKey(key_);
  }
  bool ok() const { return ok_; }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Wine\\Drivers\\winealsa.drv";
  static constexpr const wchar_t* kValue = L"ALSAOutputDevices";
  HKEY key_ = nullptr;
  bool ok_ = false;
  std::optional<std::pair<DWORD, std::vector<BYTE>>> saved_;
};

TEST(AudioOutputRun, PullsTheEngineThroughWasapi) {
  TempDir dir;
  std::string out = dir.file("out.raw");
  std::optional<WineAlsaDevices> devices;
  if (underWine()) {
    devices.emplace("file:'" + unixPath(out) + "',raw");
    ASSERT_TRUE(devices->ok());
  }
  Child child(BV_TEST_HELPER_EXE, {"audio-output"});
  ProcessResult r = child.wait(std::chrono::seconds(60));
  if (r.exitCode == 2 && !underWine()) {
    GTEST_SKIP() << "no audio output: " << r.err;
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  if (underWine()) {
    EXPECT_FALSE(readAll(out).empty());
  }
}

}  // namespace
}  // namespace bvtest
