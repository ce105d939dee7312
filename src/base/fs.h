// File operations with Go-style error texts ("open P: ..."). A missing path
// gives an error that wraps errNotExist(). Paths are UTF-8 text.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace bv::fs {

// "OP PATH: reason", wrapping errNotExist() when the path is missing: the
// error of every file operation.
Error pathError(std::string_view op, const std::string& path, std::error_code ec);
// pathError for the platform's own error code: errno, or GetLastError() on
// Windows (platform code, fs_<platform>.cpp).
Error nativePathError(std::string_view op, const std::string& path, unsigned long code);

// Hands one piece of a file's bytes on; an error ends the stream.
using ChunkSink = std::function<Error(std::string_view)>;
// Produces a file's bytes, handing each piece to the sink it is given.
using ChunkFill = std::function<Error(const ChunkSink&)>;

Result<std::string> readFile(const std::string& path);
// Reads the file from start to end in pieces of at most 64 KiB, handing each
// to `each`; an error of `each` ends the reading and is returned. Nothing but
// the piece is held in memory.
Error readChunks(const std::string& path, const ChunkSink& each);
// Copies the bytes of `from` into `to` (created or truncated) piece by piece,
// flushes them to the disk and closes.
Error copyFileSynced(const std::string& from, const std::string& to);
// The size of the file, asked of the file system without opening it
// ("stat PATH: ..."; a missing file wraps errNotExist(); a folder is no
// file and an error).
Result<int64_t> fileSize(const std::string& path);
// Creates or truncates the file, writes every piece that `fill` hands to the
// sink it is given, flushes and closes (a file that is complete or useless
// either way, such as a download checked after it; a file that must survive
// a crash whole goes through replaceFile). An error of `fill` (a write error
// included, which `fill` sees from the sink) ends the writing and is
// returned, else a close or flush error.
Error writeFileStreamSynced(const std::string& path, const ChunkFill& fill);

// How replaceFile names its temporary file, checks it and takes the target's
// name.
struct ReplaceOptions {
  // The temporary file, in the target's folder; empty: path + ".tmp".
  std::string temporary = {};
  // Examines the complete, flushed temporary file before it takes the
  // target's name; its error stops the replacement and is returned as it is.
  std::function<Error(const std::string& temporary)> check = {};
  // false: the target's name is taken only while no file has it; an existing
  // target stays and the error wraps errExist().
  bool replace = true;
};

// The crash-safe replacement of a file: the one way a file that must survive
// a killed process or a power cut is written. Steps:
//   1. the temporary file is made afresh: one left by a write that was cut
//      short is removed, and the new one is created only where nothing has
//      its name, so nothing that stands there (a link) is written through;
//   2. the bytes go in, are flushed to the disk, and the file is closed;
//   3. `check`, when given, examines it;
//   4. one rename gives it the target's name (replacing the target; on
//      Windows MoveFileExW with MOVEFILE_WRITE_THROUGH);
//   5. the folder is flushed, so that the rename survives a power cut
//      (syncDir).
// A failure in steps 1 to 4 removes the temporary file and leaves the target
// as it was. A failure in step 5 is returned too: the new content is in
// place then, but may not survive a power cut. A killed process leaves the
// target old or new, whole, and at most the temporary file beside it. The
// folder must exist.
Error replaceFile(const std::string& path, std::string_view bytes,
                  const ReplaceOptions& options = {});
// The same for bytes that arrive in pieces (see writeFileStreamSynced).
Error replaceFileStream(const std::string& path, const ChunkFill& fill,
                        const ReplaceOptions& options = {});
// The same with the bytes of the file `from`, read piece by piece.
Error replaceWithCopy(const std::string& from, const std::string& path,
                      const ReplaceOptions& options = {});

// Creates the file only when it does not exist yet (an error otherwise),
// writes every byte, flushes to the disk and closes.
Error createFileExclusiveSynced(const std::string& path, std::string_view bytes);
// Creates or truncates and writes, without flushing.
Error writeFile(const std::string& path, std::string_view bytes);
// Renames, replacing an existing target.
Error renameReplace(const std::string& from, const std::string& to);
// Renames only while nothing has the name `to`, in one step: true when
// renamed, false when `to` exists (then nothing changed), an error when the
// rename fails otherwise.
Result<bool> renameNoReplace(const std::string& from, const std::string& to);
Error removeFile(const std::string& path);
// The same, where a file that is not there is no error.
Error removeIfPresent(const std::string& path);
// Examines the path without following links: true when it exists (any kind
// of entry), false when it does not; an error when it cannot be examined.
Result<bool> lexists(const std::string& path);
// True when the entry itself is a symbolic link (on Windows also a junction
// or another reparse point); the link is not followed. std::filesystem's
// symlink_status cannot tell on Windows (libstdc++ follows links there).
Result<bool> isLink(const std::string& path);
bool isDir(const std::string& path);
// Examines the path, following links: whether it is a folder; an error
// ("stat PATH: ...", wrapping errNotExist() when missing, also for "") when
// it cannot be examined.
Result<bool> statIsDir(const std::string& path);

// An entry of a folder listing.
struct DirEntry {
  std::string name;
  // The entry itself is a folder: a link to one (a symbolic link, or on
  // Windows a junction) is not.
  bool isDir = false;
};
// The folder's entries in ascending byte order of their names. A name that
// does not convert to UTF-8 (see fromPathChecked) is left out, with a log
// line: no later operation could name it.
Result<std::vector<DirEntry>> listDir(const std::string& dir);
// Creates the folder with all missing parents.
Error mkdirAll(const std::string& path);
// Makes a rename inside the folder survive a power cut: on Linux an fsync of
// the folder; on Windows nothing, as every rename here is made with
// MOVEFILE_WRITE_THROUGH and is on the disk when it returns.
Error syncDir(const std::string& path);
// The path of the running executable.
Result<std::string> executablePath();

// UTF-8 text as a std::filesystem::path and back, without loss: an error
// when the text does not convert (on Windows: invalid UTF-8, or a name with
// a lone UTF-16 surrogate; on POSIX every byte string converts). A name from
// a request or from a folder listing goes through these. (The conversions
// of std::filesystem itself would use the system's code page on Windows,
// or throw.)
Result<std::filesystem::path> toPathChecked(const std::string& path);
Result<std::string> fromPathChecked(const std::filesystem::path& path);
// The same, never failing: on Windows what does not convert becomes U+FFFD,
// which names no file the agent made. For the pure path helpers below and
// for callers that report the file system's own error anyway.
std::filesystem::path toPath(const std::string& path);
std::string fromPath(const std::filesystem::path& path);

// Lexical cleaning of a '/'-separated path: repeated separators collapse,
// "." elements go, ".." removes the element before it, a trailing separator
// goes; a rooted path cannot climb above its root; nothing left is ".".
std::string cleanPath(std::string_view path);
// The path with '/' for the platform's separator (a no-op where '/' is it).
std::string slashPath(const std::string& path);

// Pure path helpers (native separators).
Result<std::string> absolutePath(const std::string& path);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);

// The absolute path of a client-supplied name inside root, or "" when the
// name is refused (empty, absolute, a drive, UNC or device-namespace name,
// escaping root, not convertible to a path without loss, or with an element
// the platform would read as something else: on Windows a device name such
// as NUL or COM1 (with any extension), an alternate data stream "a.mp3:x",
// trailing dots or spaces, or a character Windows does not allow). The
// containment check runs on the full path as the platform resolves it.
// The only way a name from a request becomes a path.
std::string safeJoin(const std::string& root, const std::string& name);

// The file operations of replaceFile as values: a test swaps one to see the
// order of the steps or to make one fail.
struct ReplaceSteps {
  // Creates the file where nothing has its name yet, writes what `fill`
  // hands on, flushes it to the disk and closes it.
  std::function<Error(const std::string& path, const ChunkFill& fill)> writeNew;
  // Renames, replacing `to` or (replace false) only while nothing has that
  // name (an error wrapping errExist() otherwise).
  std::function<Error(const std::string& from, const std::string& to, bool replace)> rename;
  std::function<Error(const std::string& dir)> syncDir;
  std::function<Error(const std::string& path)> remove;
};
// The steps as the platform takes them.
ReplaceSteps platformReplaceSteps();
// replaceFileStream over the given steps.
Error replaceFileWith(const ReplaceSteps& steps, const std::string& path, const ChunkFill& fill,
                      const ReplaceOptions& options = {});

}  // namespace bv::fs
