// Data protection bound to this installation (DPAPI on Windows).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bv {

enum class ProtectScope {
  kMachine,  // any process of this installation can open the blob
  kUser,     // only this user can
};

// Seals the bytes in the scope.
Result<std::string> protectWindowsData(std::string_view data, ProtectScope scope);
// Opens a blob of either scope. A blob that was damaged or made elsewhere
// fails to open.
Result<std::string> unprotectWindowsData(std::string_view blob);

}  // namespace bv
