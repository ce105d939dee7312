// What fs::safeJoin promises of any name, as one check shared by its fuzz
// program and the normal suite's run over the committed fuzz inputs.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/strings.h"

namespace bvfuzz {

// Empty when safeJoin(root, name) keeps its promise for an absolute, clean
// root; otherwise what broke. The result is refused ("") or root itself or
// a path below root whose elements are exactly those of the cleaned name:
// no "..", no drive, UNC or NUL gets through on any platform.
inline std::string safeJoinProblem(const std::string& root, const std::string& name) {
  namespace fs = bv::fs;
  std::string joined = fs::safeJoin(root, name);
  std::string slashed = name;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  slashed = bv::trimSpace(slashed);
  std::string clean = fs::cleanPath(slashed);
  bool refusedEverywhere =
      slashed.empty() || slashed.find('\0') != std::string::npos || bv::hasPrefix(slashed, "//") ||
      (slashed.size() >= 2 && slashed[1] == ':' &&
       ((slashed[0] >= 'a' && slashed[0] <= 'z') || (slashed[0] >= 'A' && slashed[0] <= 'Z'))) ||
      clean == "." || clean == ".." || bv::hasPrefix(clean, "../");
  if (joined.empty()) return {};
  if (refusedEverywhere) return "accepted a name to refuse: " + joined;
  if (joined.find('\0') != std::string::npos) return "a NUL in the result";

  std::string base = fs::slashPath(root);
  std::string got = fs::slashPath(joined);
  if (got == base) {
    return clean == "/" ? std::string() : "the root for a name that is not the root";
  }
  if (!bv::hasSuffix(base, "/")) base += '/';
  if (!bv::hasPrefix(got, base)) return "outside the root: " + joined;
  std::string rest = got.substr(base.size());
  if (rest.empty() || fs::cleanPath(rest) != rest) return "an unclean path below the root";
  for (size_t at = 0; at <= rest.size();) {
    size_t end = std::min(rest.find('/', at), rest.size());
    if (std::string_view(rest).substr(at, end - at) == "..") return "a \"..\" below the root";
    at = end + 1;
  }
  std::string wanted = clean[0] == '/' ? clean.substr(1) : clean;
  if (rest != wanted) return "not the name given: " + rest + " for " + wanted;
  return {};
}

}  // namespace bvfuzz
