// The owners of Windows resources, over the one owner of base/owner.h: a
// kernel handle (CloseHandle), a find handle (FindClose), a registry key
// (RegCloseKey) and memory the system allocated for us (LocalFree,
// GlobalFree). Only _windows.cpp files use this header.
#pragma once

#include <windows.h>

#include "base/owner.h"

namespace bv::win {

// Kernel objects: files, events, mutexes, threads, processes. The API
// reports a failure as null or as INVALID_HANDLE_VALUE, depending on the
// call; neither is closed.
struct HandleTraits {
  using Value = HANDLE;
  static HANDLE empty() noexcept { return nullptr; }
  static bool valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) noexcept { return ::CloseHandle(h) != 0; }
};
using Handle = Owner<HandleTraits>;

struct FindTraits {
  using Value = HANDLE;
  static HANDLE empty() noexcept { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE h) noexcept { return h != INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) noexcept { return ::FindClose(h) != 0; }
};
using FindHandle = Owner<FindTraits>;

struct RegKeyTraits {
  using Value = HKEY;
  static HKEY empty() noexcept { return nullptr; }
  static bool valid(HKEY k) noexcept { return k != nullptr; }
  static bool close(HKEY k) noexcept { return ::RegCloseKey(k) == ERROR_SUCCESS; }
};
using RegKey = Owner<RegKeyTraits>;

struct LocalTraits {
  using Value = void*;
  static void* empty() noexcept { return nullptr; }
  static bool valid(void* p) noexcept { return p != nullptr; }
  static bool close(void* p) noexcept { return ::LocalFree(p) == nullptr; }
};
// Memory the system allocated with LocalAlloc for the caller to free.
using LocalMemory = Owner<LocalTraits>;

struct GlobalTraits {
  using Value = HGLOBAL;
  static HGLOBAL empty() noexcept { return nullptr; }
  static bool valid(HGLOBAL g) noexcept { return g != nullptr; }
  static bool close(HGLOBAL g) noexcept { return ::GlobalFree(g) == nullptr; }
};
using GlobalMemory = Owner<GlobalTraits>;

}  // namespace bv::win
