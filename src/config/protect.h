// Data protection bound to this installation (DPAPI on Windows).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bv {

// protect: seals the bytes, in machine scope (any process of this
// installation can open them) or user scope (only this user). unprotect:
// opens a blob of either scope; `machineScope` is then ignored. A blob that
// was damaged or made elsewhere fails to open.
Result<std::string> protectWindowsData(std::string_view data, bool protect, bool machineScope);

}  // namespace bv
