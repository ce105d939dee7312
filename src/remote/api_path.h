// Where the device API lies among the paths the server sends: every route of
// it follows one prefix. The broker turns away what lies outside before it
// builds a request, and the route table looks up what follows the prefix.
#pragma once

#include <optional>
#include <string_view>

namespace bv {

inline constexpr std::string_view kApiPrefix = "/api/v1/";

// The route a path names: what follows kApiPrefix ("" for the prefix alone);
// none for a path outside the device API.
inline std::optional<std::string_view> apiRoute(std::string_view path) {
  if (path.substr(0, kApiPrefix.size()) != kApiPrefix) return std::nullopt;
  return path.substr(kApiPrefix.size());
}

}  // namespace bv
