// The window and volumes mirrored in "settings.json" in the data folder.
#pragma once

#include "base/error.h"
#include "config/config.h"

namespace bv {

// The record with the settings file's values applied.
Result<Config> loadPortableSettings(const Config& c);
// Writes the record's window and volumes to the settings file.
Error savePortableSettings(const Config& c);

}  // namespace bv
