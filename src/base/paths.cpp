// The portable part of fs.h: the write calls over the platform's writer
// (fs_<platform>.cpp) and the path helpers over std::filesystem.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/fs_platform.h"
#include "base/log.h"
#include "base/strings.h"

namespace bv::fs {

namespace {

// Hands the content to the platform's writer as a single chunk, and passes the sink's error on as
// the result of the fill.
Error writeBytes(const std::string& path, std::string_view bytes, Durability durability,
                 Creation creation) {
  return writeStream(path, durability, creation,
                     [bytes](const ChunkSink& put) { return put(bytes); });
}

}  // namespace

Error writeFileStreamSynced(const std::string& path, const ChunkFill& fill) {
  return writeStream(path, Durability::kSynced, Creation::kCreateOrTruncate, fill);
}

Error createFileExclusiveSynced(const std::string& path, std::string_view bytes) {
  return writeBytes(path, bytes, Durability::kSynced, Creation::kExclusive);
}

Error writeFile(const std::string& path, std::string_view bytes) {
  return writeBytes(path, bytes, Durability::kBuffered, Creation::kCreateOrTruncate);
}

// Collects the pieces in memory. After a failed read only the error is returned, not the part read
// so far.
Result<std::string> readFile(const std::string& path) {
  std::string out;
  if (Error err = readChunks(path, [&out](std::string_view piece) {
        out.append(piece);
        return Error();
      })) {
    return err;
  }
  return {std::move(out), Error()};
}

// The reader drives the writer: each piece goes straight into the sink, so the content is not
// gathered here first. An error from either side comes back through the same fill function.
Error copyFileSynced(const std::string& from, const std::string& to) {
  return writeStream(to, Durability::kSynced, Creation::kCreateOrTruncate,
                     [&from](const ChunkSink& put) { return readChunks(from, put); });
}

Error removeIfPresent(const std::string& path) {
  Error err = removeFile(path);
  // Only a missing file counts as success; any other failure still reaches the caller.
  if (err && !is(err, errNotExist())) return err;
  return Error();
}

Error pathError(std::string_view op, const std::string& path, std::error_code ec) {
  std::string msg = std::string(op) + " " + path + ": " + ec.message();
  // Compared as a portable condition rather than a number, so the platform's own code for a
  // missing file matches. The cause lets callers test for it with is(err, errNotExist()).
  if (ec == std::errc::no_such_file_or_directory) {
    return Error::withCauses(std::move(msg), {errNotExist()});
  }
  return Error::make(std::move(msg));
}

Result<std::filesystem::path> toPathChecked(const std::string& path) {
  return nativePath(path);
}

Result<std::string> fromPathChecked(const std::filesystem::path& path) {
  return utf8Path(path);
}

Result<std::string> absolutePath(const std::string& path) {
  auto [native, convErr] = toPathChecked(path);
  if (convErr) return wrap("abs " + path, convErr);
  auto [abs, absErr] = fullPath(path, native);
  if (absErr) return absErr;
  // Like a cleaned path: no trailing separator except for a root.
  auto clean = abs.lexically_normal();
  // The normal form of "/data/media/" keeps its last separator and so has an empty file name; its
  // parent is "/data/media". A root such as "/" equals its own root path and stays whole. safeJoin
  // relies on this form when it compares two paths as text.
  if (!clean.has_filename() && clean != clean.root_path()) clean = clean.parent_path();
  auto [text, textErr] = fromPathChecked(clean);
  if (textErr) return wrap("abs " + path, textErr);
  return {std::move(text), Error()};
}

// Works on the text alone and never asks the file system, with '/' as the only separator. Empty
// and "." elements go, and ".." removes the name before it: "a/./b//../c" becomes "a/c".
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Only a real name can be taken back. In a relative path a leading ".." is kept, so
      // "../../x" stays as it is; in a rooted one it is dropped, since nothing lies above the
      // root: "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // Only a relative path can end up empty, as "" or "a/.." do; the result is therefore never an
  // empty string.
  if (out.empty()) return ".";
  return out;
}

std::string slashPath(const std::string& path) {
  std::string out = path;
  // Where '/' is already the native separator, a backslash is an ordinary character of a name and
  // must stay.
  if (std::filesystem::path::preferred_separator != '/') {
    std::replace(out.begin(), out.end(),
                 static_cast<char>(std::filesystem::path::preferred_separator), '/');
  }
  return out;
}

std::string dirName(const std::string& path) {
  auto p = toPath(path).parent_path();
  // A bare file name has an empty parent. "." makes it a folder that can be opened, and lets
  // replaceFileWith find "x" and "x.tmp" in the same folder.
  if (p.empty()) return ".";
  return fromPath(p);
}

std::string baseName(const std::string& path) {
  return fromPath(toPath(path).filename());
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (toPathChecked(a).err || toPathChecked(b).err) {
    // Text that names no file stays as it is, so that the file operation
    // on the result refuses it rather than using a replaced name.
    if (a.empty()) return b;
    return a + static_cast<char>(std::filesystem::path::preferred_separator) + b;
  }
  // Native separators throughout ("data/media" becomes data\media on Windows).
  if (a.empty()) return fromPath(toPath(b).make_preferred());
  // The / operator of std::filesystem lets a rooted b replace a: on POSIX "/data" and "/x" give
  // "/x". A caller that must stay below a has to strip the leading separator first, as safeJoin
  // does.
  return fromPath((toPath(a) / toPath(b)).make_preferred());
}

bool isDir(const std::string& path) {
  std::error_code ec;
  // With the error code passed in nothing is thrown by the query, and a failed one reads as false.
  // statIsDir keeps the two cases apart.
  return std::filesystem::is_directory(toPath(path), ec);
}

Result<bool> statIsDir(const std::string& path) {
  auto [native, convErr] = toPathChecked(path);
  if (convErr) return {false, wrap("stat " + path, convErr)};
  std::error_code ec;
  auto st = std::filesystem::status(native, ec);
  if (ec) return {false, pathError("stat", path, ec)};
  return {std::filesystem::is_directory(st), Error()};
}

Error mkdirAll(const std::string& path) {
  auto [native, convErr] = toPathChecked(path);
  if (convErr) return wrap("mkdir " + path, convErr);
  std::error_code ec;
  std::filesystem::create_directories(native, ec);
  // An error does not matter if the folder is there after all, for instance because another
  // process made it in the meantime.
  if (ec && !isDir(path)) return pathError("mkdir", path, ec);
  return Error();
}

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  auto [native, convErr] = toPathChecked(dir);
  if (convErr) return wrap("open " + dir, convErr);
  std::error_code ec;
  std::filesystem::directory_iterator it(native, ec);
  std::vector<DirEntry> out;
  // A failed open or increment leaves the iterator at the end with ec set. The loop then stops and
  // the error is returned below instead of a partial list.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto [name, nameErr] = fromPathChecked(it->path().filename());
    if (nameErr) {
      logLine("list " + dir + ": skipped an entry: " + nameErr.message());
      continue;
    }
    std::error_code typeErr;
    // symlink_status looks at the entry itself, so a symbolic link to a folder is not reported as
    // a folder.
    bool isFolder = it->symlink_status(typeErr).type() == std::filesystem::file_type::directory;
    // std::filesystem follows links on Windows (junctions and directory
    // links look like folders there): the entry itself is asked, and one
    // that cannot tell is no folder either.
    if (isFolder) {
      auto [link, linkErr] = isLink(joinPath(dir, name));
      if (link || linkErr) isFolder = false;
    }
    out.push_back(DirEntry{std::move(name), isFolder});
  }
  if (ec) return pathError("open", dir, ec);
  // The system gives the entries in no fixed order; sorting by the bytes of the names makes the
  // result repeatable.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {std::move(out), Error()};
}

namespace {

bool isDriveLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Joins a name to root and returns the absolute path, or an empty string when the name is refused.
// The name is first checked as text, then both absolute paths are compared. A name that comes down
// to the root itself, such as "/", gives the root.
std::string safeJoin(const std::string& root, const std::string& name) {
  std::string n = name;
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  n = trimSpace(n);
  if (n.empty() || n.find('\0') != std::string::npos) return {};
  // A name that names no file without loss is never guessed at.
  if (toPathChecked(n).err || toPathChecked(root).err) return {};
  // A drive ("C:/x", and the drive-relative "C:x" alike) or a UNC name
  // ("//server/share") is never inside root, on either platform.
  if (n.size() >= 2 && isDriveLetter(n[0]) && n[1] == ':') return {};
  // Must come before cleanPath, which would fold "//server/share" into the harmless-looking
  // "/server/share".
  if (hasPrefix(n, "//")) return {};

  std::string clean = cleanPath(n);
  // After cleaning, a ".." that climbs out can only stand at the front: "a/../../x" becomes "../x"
  // and is refused, while "a/../x" is simply "x".
  if (clean == "." || clean == ".." || hasPrefix(clean, "../")) return {};
  // The leading slash goes, because joinPath would otherwise let the rooted name replace root.
  // cleanPath never returns an empty string, so clean[0] exists.
  std::string rel = clean[0] == '/' ? clean.substr(1) : clean;
  // Every element must name a file of exactly that name on this platform
  // (on Windows no device, stream, or name that Windows shortens).
  for (size_t at = 0; at < rel.size();) {
    // For the last element find() returns npos, the largest value, and the minimum turns it into
    // the end of the text.
    size_t end = std::min(rel.find('/', at), rel.size());
    if (refusesNameElement(std::string_view(rel).substr(at, end - at))) return {};
    at = end + 1;
  }

  auto [absRoot, rootErr] = absolutePath(root);
  if (rootErr || absRoot.empty()) return {};
  auto [absJoined, joinErr] = absolutePath(rel.empty() ? root : joinPath(root, rel));
  if (joinErr) return {};
  if (absJoined == absRoot) return absJoined;
  bool rootHasSep = absRoot.back() == '/' || absRoot.back() == '\\';
  // at is where the separator after the root must stand. For "/data" it is 5, so "/data/x" passes
  // and "/database" fails on its 'b'. A root that ends in its separator, such as "/", is counted
  // without it, giving 0.
  size_t at = rootHasSep ? absRoot.size() - 1 : absRoot.size();
  if (absJoined.size() <= at + 1 || absJoined.compare(0, at, absRoot, 0, at) != 0 ||
      (absJoined[at] != '/' && absJoined[at] != '\\')) {
    return {};
  }
  return absJoined;
}

}  // namespace bv::fs
