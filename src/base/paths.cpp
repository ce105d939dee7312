// The portable part of fs.h: the write calls over the platform's writer
// (fs_<platform>.cpp) and the path helpers over std::filesystem.
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/fs_platform.h"

namespace bv::fs {

Error writeFileSynced(const std::string& path, std::string_view bytes) {
  return writeBytes(path, bytes, true, false);
}

Error createFileExclusiveSynced(const std::string& path, std::string_view bytes) {
  return writeBytes(path, bytes, true, true);
}

Error writeFile(const std::string& path, std::string_view bytes) {
  return writeBytes(path, bytes, false, false);
}

std::filesystem::path toPath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string fromPath(const std::filesystem::path& path) {
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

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
