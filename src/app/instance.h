// The single-instance lock: a named, machine-wide object that the operating
// system drops when the holding process ends.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace bv {

// The name shared by every agent on the machine ("Global\" puts it in the
// namespace of all logged-on users).
inline constexpr const char kInstanceMutexName[] =
    "Global\\BellVanePC-9D8F25E0-3F3A-44AE-8C04-22F408E7C5DD";

struct Instance {
  // True when this process now holds the name; false (with no error) when
  // another process already holds it.
  bool acquired = false;
  // Lets the name go; set only when acquired. Safe to call more than once.
  std::function<void()> release;
};

Result<Instance> acquireNamedInstance(const std::string& name);

}  // namespace bv
