// The activation pipe as a named pipe of the user's Windows session: one
// instance, created first instance only and kept for the agent's run (each
// client is connected and disconnected on it), local clients only, its DACL
// granting access to the system and to the user alone. Every operation is
// overlapped and waited for together with the server's stop event.
#include <windows.h>
// windows.h first
#include <sddl.h>

#include <filesystem>
#include <string>

#include "base/winhandle.h"
#include "base/wintext.h"
#include "desktop/activation_pipe.h"
#include "desktop/activation_pipe_io.h"

namespace bv {

namespace pipeio {

namespace {

constexpr DWORD kBufferSize = static_cast<DWORD>(kActivationMessageMax);
constexpr DWORD kImagePathUnits = 32768;
// How long the server waits, after its answer, for the client to take it.
constexpr Duration kReplyReadTime = std::chrono::seconds(1);

class WindowsStop : public StopEvent {
 public:
  explicit WindowsStop(win::Handle event) : event_(std::move(event)) {}
  void signal() override { ::SetEvent(event_.get()); }
  HANDLE handle() const { return event_.get(); }

 private:
  win::Handle event_;
};

HANDLE stopHandle(StopEvent* stop) {
  return stop == nullptr ? nullptr : static_cast<WindowsStop*>(stop)->handle();
}

Result<win::Handle> newManualResetEvent() {
  win::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return win::lastError("CreateEvent", ::GetLastError());
  return event;
}

// Waits for an overlapped operation that `startCode` (0 or the error of its
// start) began: for its event and the stop event, at most `limit` (no limit
// when 0 or less). An operation that does not end in time is cancelled.
Result<DWORD> waitOverlapped(HANDLE h, OVERLAPPED& ov, DWORD startCode, HANDLE stop,
                             Duration limit) {
  if (startCode != 0 && startCode != ERROR_IO_PENDING) return win::codeError(startCode);
  HANDLE handles[2] = {ov.hEvent, stop};
  DWORD count = stop == nullptr ? 1 : 2;
  DWORD ms = INFINITE;
  if (limit > Duration::zero()) {
    // Rounded up: a wait of whole milliseconds cut short would end before
    // its deadline.
    auto whole = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    ms = whole >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(whole);
  }
  DWORD waited = ::WaitForMultipleObjects(count, handles, FALSE, ms);
  if (waited != WAIT_OBJECT_0) {
    DWORD waitCode = ::GetLastError();
    DWORD ignored = 0;
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &ignored, TRUE);
    if (waited == WAIT_FAILED) return win::lastError("WaitForMultipleObjects", waitCode);
    if (waited == WAIT_TIMEOUT) return errTimedOut();
    return errStopped();
  }
  DWORD n = 0;
  if (!::GetOverlappedResult(h, &ov, &n, FALSE)) return win::codeError(::GetLastError());
  return n;
}

DWORD startCode(BOOL ok) {
  return ok ? 0 : ::GetLastError();
}

// A pipe handle opened for overlapped operations, with the event of its
// reads and writes.
class OverlappedPipe {
 public:
  Error open(win::Handle pipe) {
    auto [event, err] = newManualResetEvent();
    if (err) return err;
    pipe_ = std::move(pipe);
    event_ = std::move(event);
    return Error();
  }
  HANDLE handle() const { return pipe_.get(); }
  // A fresh record on the reset event.
  OVERLAPPED& begin() {
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    ::ResetEvent(event_.get());
    return ov_;
  }

  Result<size_t> read(char* buf, size_t n, StopEvent* stop, Duration limit) {
    OVERLAPPED& ov = begin();
    BOOL ok = ::ReadFile(pipe_.get(), buf, static_cast<DWORD>(n), nullptr, &ov);
    auto [got, err] = waitOverlapped(pipe_.get(), ov, startCode(ok), stopHandle(stop), limit);
    if (err) return err;
    return static_cast<size_t>(got);
  }

  Result<size_t> write(std::string_view bytes, StopEvent* stop, Duration limit) {
    OVERLAPPED& ov = begin();
    BOOL ok =
        ::WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov);
    auto [put, err] = waitOverlapped(pipe_.get(), ov, startCode(ok), stopHandle(stop), limit);
    if (err) return err;
    return static_cast<size_t>(put);
  }

 private:
  win::Handle pipe_;
  win::Handle event_;
  OVERLAPPED ov_{};
};

Result<DWORD> sessionOfProcess(DWORD pid) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(pid, &session)) {
    return win::lastError("ProcessIdToSessionId", ::GetLastError());
  }
  return session;
}

// The string SID of the user of this process.
Result<std::wstring> currentUserSid() {
  win::Handle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.receive())) {
    return win::lastError("OpenProcessToken", ::GetLastError());
  }
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return win::lastError("GetTokenInformation", ::GetLastError());
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  win::LocalMemory text;
  if (!::ConvertSidToStringSidW(user->User.Sid, reinterpret_cast<LPWSTR*>(text.receive()))) {
    return win::lastError("ConvertSidToStringSid", ::GetLastError());
  }
  return std::wstring(static_cast<const wchar_t*>(text.get()));
}

// Security attributes (not inheritable) over a protected DACL granting
// generic-all to LocalSystem and to this process's user.
struct PipeSecurity {
  win::LocalMemory descriptor;
  SECURITY_ATTRIBUTES attributes{};
};

Error currentUserPipeSecurity(PipeSecurity& out) {
  auto [sid, err] = currentUserSid();
  if (err) return err;
  std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;" + sid + L")";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1,
          reinterpret_cast<PSECURITY_DESCRIPTOR*>(out.descriptor.receive()), nullptr)) {
    return win::lastError("ConvertStringSecurityDescriptorToSecurityDescriptor", ::GetLastError());
  }
  out.attributes.nLength = sizeof out.attributes;
  out.attributes.lpSecurityDescriptor = out.descriptor.get();
  out.attributes.bInheritHandle = FALSE;
  return Error();
}

class WindowsServerEnd : public ServerEnd {
 public:
  explicit WindowsServerEnd(std::wstring name) : name_(std::move(name)) {}
  PipeSecurity& security() { return security_; }

  // One instance for the run, first instance only: a name that another
  // process holds fails at once, and while this instance lives (at most one)
  // nobody can add another, connected or not.
  Error create() override {
    if (pipe_.handle() != nullptr) return Error();
    win::Handle pipe(::CreateNamedPipeW(
        name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kBufferSize, kBufferSize, 0, &security_.attributes));
    if (!pipe) return win::lastError("CreateNamedPipe", ::GetLastError());
    // Where the first-instance flag is not enforced (as under Wine), a pipe that
    // someone else made first shows as more than one instance: the name is
    // not ours, and this instance goes again.
    DWORD instances = 0;
    if (!::GetNamedPipeHandleStateW(pipe.get(), nullptr, &instances, nullptr, nullptr, nullptr,
                                    0)) {
      return win::lastError("GetNamedPipeHandleState", ::GetLastError());
    }
    if (instances != 1) {
      return Error::make("CreateNamedPipe: the name is held by another program (" +
                         std::to_string(instances) + " instances)");
    }
    return pipe_.open(std::move(pipe));
  }

  Error connect(StopEvent& stop) override {
    stop_ = &stop;
    for (;;) {
      OVERLAPPED& ov = pipe_.begin();
      DWORD code = startCode(::ConnectNamedPipe(pipe_.handle(), &ov));
      if (code == ERROR_PIPE_CONNECTED) return Error();
      if (code == ERROR_NO_DATA) {
        // A client came and went since the last disconnect: its end is
        // closed already.
        ::DisconnectNamedPipe(pipe_.handle());
        continue;
      }
      auto [n, err] = waitOverlapped(pipe_.handle(), ov, code, stopHandle(&stop), Duration::zero());
      return err;
    }
  }

  Error checkClientSession() override {
    ULONG client = 0;
    if (!::GetNamedPipeClientProcessId(pipe_.handle(), &client)) {
      return win::lastError("GetNamedPipeClientProcessId", ::GetLastError());
    }
    auto [theirs, err] = sessionOfProcess(client);
    if (err) return err;
    auto [ours, ourErr] = sessionOfProcess(::GetCurrentProcessId());
    if (ourErr) return ourErr;
    if (theirs != ours) return otherSessionError();
    return Error();
  }

  Result<size_t> read(char* buf, size_t n, StopEvent* stop, Duration limit) override {
    return pipe_.read(buf, n, stop, limit);
  }
  Result<size_t> write(std::string_view bytes, StopEvent* stop, Duration limit) override {
    auto [n, err] = pipe_.write(bytes, stop, limit);
    answered_ = !err;
    return {n, err};
  }

  // A disconnect discards what the client has not read yet: after an
  // answer, the client is given a moment to read it and close its end first
  // (a wait that, unlike a flush, a client that never reads cannot stretch
  // and the stop event ends). The instance stays for the next client.
  void disconnect() override {
    if (pipe_.handle() == nullptr) return;
    if (answered_) {
      char byte = 0;
      pipe_.read(&byte, 1, stop_, kReplyReadTime);
    }
    answered_ = false;
    ::DisconnectNamedPipe(pipe_.handle());
  }

 private:
  std::wstring name_;
  PipeSecurity security_;
  OverlappedPipe pipe_;
  StopEvent* stop_ = nullptr;
  bool answered_ = false;
};

class WindowsClientEnd : public ClientEnd {
 public:
  Error open(win::Handle pipe) { return pipe_.open(std::move(pipe)); }

  Result<std::string> serverExecutable() override {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe_.handle(), &pid)) {
      return win::lastError("GetNamedPipeServerProcessId", ::GetLastError());
    }
    win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
      return errorw("PC 열기 요청 대상 확인 실패: %w",
                    win::lastError("OpenProcess", ::GetLastError()));
    }
    std::wstring path(kImagePathUnits, L'\0');
    DWORD size = kImagePathUnits;
    if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
      return errorw("PC 열기 요청 대상 확인 실패: %w",
                    win::lastError("QueryFullProcessImageName", ::GetLastError()));
    }
    path.resize(size);
    return win::narrow(path);
  }

  Result<size_t> read(char* buf, size_t n, StopEvent* stop, Duration limit) override {
    return pipe_.read(buf, n, stop, limit);
  }
  Result<size_t> write(std::string_view bytes, StopEvent* stop, Duration limit) override {
    return pipe_.write(bytes, stop, limit);
  }

 private:
  OverlappedPipe pipe_;
};

std::wstring cleanedPath(const std::string& path) {
  return std::filesystem::path(win::widen(path)).lexically_normal().wstring();
}

}  // namespace

Result<std::unique_ptr<StopEvent>> newStopEvent() {
  auto [event, err] = newManualResetEvent();
  if (err) return err;
  return std::unique_ptr<StopEvent>(std::make_unique<WindowsStop>(std::move(event)));
}

Result<std::unique_ptr<ServerEnd>> newServerEnd(const std::string& name) {
  auto end = std::make_unique<WindowsServerEnd>(win::widen(name));
  if (Error err = currentUserPipeSecurity(end->security())) return err;
  return std::unique_ptr<ServerEnd>(std::move(end));
}

Result<std::unique_ptr<ClientEnd>> openClientEnd(const std::string& name) {
  // Identification only: the server may learn who the client is but cannot
  // act as the client.
  win::Handle pipe(::CreateFileW(
      win::widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PIPE_BUSY) {
      return wrap("open " + name, errAbsent());
    }
    return win::codeError(code);
  }
  auto end = std::make_unique<WindowsClientEnd>();
  if (Error err = end->open(std::move(pipe))) return err;
  return std::unique_ptr<ClientEnd>(std::move(end));
}

bool sameProgramPath(const std::string& a, const std::string& b) {
  std::wstring left = cleanedPath(a);
  std::wstring right = cleanedPath(b);
  return ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

Result<std::string> currentSessionId() {
  auto [session, err] = sessionOfProcess(::GetCurrentProcessId());
  if (err) return err;
  return std::to_string(session);
}

}  // namespace pipeio

Result<std::string> activationPipePath(const std::string& base) {
  return std::string(R"(\\.\pipe\)") + base;
}

}  // namespace bv
