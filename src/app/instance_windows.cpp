// The name is a named mutex. Its existence is the signal: it is created
// without initial ownership and never waited on; the system deletes it when
// the last handle closes, also when the holding process dies.
#include <windows.h>
// windows.h first
#include <sddl.h>

#include <memory>
#include <mutex>

#include "app/instance.h"
#include "base/winhandle.h"
#include "base/wintext.h"

namespace bv {

namespace {

// Generic-all for LocalSystem, the built-in Administrators and Authenticated
// Users: an agent of any user, or of the system, sees any other agent's mutex.
constexpr wchar_t kMutexSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;AU)";

Error instanceError(const std::string& name, const char* op, DWORD code) {
  return Error::make("instance " + name + ": " + op + ": " + win::errorText(code));
}

}  // namespace

Result<Instance> acquireNamedInstance(const std::string& name) {
  // Kernel object names are limited to MAX_PATH characters; an empty name
  // would make an unnamed mutex that nobody else can see.
  std::wstring wide = win::widen(name);
  if (wide.empty() || wide.size() >= MAX_PATH) {
    return Error::make("instance " + name + ": name length must be 1.." +
                       std::to_string(MAX_PATH - 1));
  }
  win::LocalMemory sd;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kMutexSddl, SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(sd.receive()),
          nullptr)) {
    return instanceError(name, "security descriptor", ::GetLastError());
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd.get();
  sa.bInheritHandle = FALSE;
  win::Handle h(::CreateMutexW(&sa, FALSE, wide.c_str()));
  DWORD code = ::GetLastError();
  if (!h) return instanceError(name, "create mutex", code);
  if (code == ERROR_ALREADY_EXISTS) return {Instance{}, Error()};

  // The name is held while the handle is open: until the release, or until
  // the last copy of the release goes.
  struct Held {
    std::mutex mu;
    win::Handle h;
  };
  auto held = std::make_shared<Held>();
  held->h = std::move(h);
  Instance inst;
  inst.acquired = true;
  inst.release = [held] {
    std::lock_guard<std::mutex> g(held->mu);
    held->h.reset();
  };
  return {std::move(inst), Error()};
}

}  // namespace bv
