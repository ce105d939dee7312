// JSON members of the configuration record, shared by the record's own
// encoding and the container that embeds it.
#pragma once

#include <string>

#include "base/json.h"
#include "config/config.h"

namespace bv {

// Writes the record as one object (declaration order, omit rules).
void writeConfigJSON(json::Writer& w, const Config& c);
// Reads the record's members from a decoded value; `document` names it in
// type errors ("the configuration").
Error readConfigJSON(const json::Value& v, const std::string& document, Config& c);

}  // namespace bv
