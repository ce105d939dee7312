// The simulator's own page: the agent's schedule, shown and edited through
// the forwarding port, and instant broadcasts with the voice tracks that
// frame them. The page and its script hold no secret and are
// served to anyone; every request the script sends goes through the same
// gate as curl's, with the run's token (the link the simulator prints
// carries it after '#', which the browser never sends).
#pragma once

#include <optional>
#include <string_view>

#include "simulator.h"

namespace bvsim {

// Where the page and its script are served.
inline constexpr const char kPagePath[] = "/";
inline constexpr const char kPageScriptPath[] = "/simulator/page.js";

// The answer to a request for the page or its script (405 for a method
// other than GET), or nothing when the path is neither.
std::optional<Answer> pageFile(std::string_view method, std::string_view path);

}  // namespace bvsim
