// The identity of this operating-system installation and its per-user
// roaming application-data folder.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace bv {

// SHA-256 hex of the installation's machine identifier, trimmed and in lower
// case.
Result<std::string> currentMachineID();

// The current user's roaming application-data folder.
Result<std::string> roamingAppDataDir();

// The installation's machine identifier as the system keeps it, untouched
// (platform code, machine_id_<platform>.cpp); currentMachineID() derives the
// agent's value from it.
Result<std::string> readSystemMachineId();

// Where currentMachineID() reads the identifier: readSystemMachineId unless
// another source is set (an empty function puts the system's back). A test
// stands in another installation this way; where the platform binds data
// protection to the same identifier, protection follows it too.
using MachineIdSource = std::function<Result<std::string>()>;
void setMachineIdSource(MachineIdSource source);

}  // namespace bv
