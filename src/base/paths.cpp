#include <filesystem>
#include <system_error>

#include "base/fs.h"

namespace bv::fs {

namespace {

std::filesystem::path toPath(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string fromPath(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(toPath(path), ec);
  if (ec) return {{}, Error::make("abs " + path + ": " + ec.message())};
  // Like a cleaned path: no trailing separator except for a root.
  auto clean = abs.lexically_normal();
  if (!clean.has_filename() && clean != clean.root_path()) clean = clean.parent_path();
  return {fromPath(clean), Error()};
}

std::string dirName(const std::string& path) {
  auto p = toPath(path).parent_path();
  if (p.empty()) return ".";
  return fromPath(p);
}

std::string baseName(const std::string& path) {
  return fromPath(toPath(path).filename());
}

std::string joinPath(const std::string& a, const std::string& b) {
  // Native separators throughout ("data/media" becomes data\media on Windows).
  if (a.empty()) return fromPath(toPath(b).make_preferred());
  return fromPath((toPath(a) / toPath(b)).make_preferred());
}

bool isDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(toPath(path), ec);
}

Error mkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(toPath(path), ec);
  if (ec && !std::filesystem::is_directory(toPath(path))) {
    return Error::make("mkdir " + path + ": " + ec.message());
  }
  return Error();
}

}  // namespace bv::fs
