// The updater process: replaces the executable and restarts it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace bv {

// Runs the updater with its positional arguments.
Error applyUpdate(const std::vector<std::string>& args);

}  // namespace bv
