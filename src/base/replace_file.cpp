// The crash-safe replacement of a file (fs.h): every file that must survive a
// killed process or a power cut is written here, and only here, through a
// temporary file and a rename.
#include "base/fs.h"
#include "base/fs_platform.h"

namespace bv::fs {

ReplaceSteps platformReplaceSteps() {
  ReplaceSteps steps;
  steps.writeNew = [](const std::string& path, const ChunkFill& fill) {
    return writeStream(path, Durability::kSynced, Creation::kExclusive, fill);
  };
  steps.rename = [](const std::string& from, const std::string& to, bool replace) -> Error {
    if (replace) return renameReplace(from, to);
    auto [moved, err] = renameNoReplace(from, to);
    if (err) return err;
    if (!moved)
      return Error::withCauses("rename " + from + " " + to + ": file exists", {errExist()});
    return Error();
  };
  steps.syncDir = [](const std::string& dir) { return syncDir(dir); };
  steps.remove = [](const std::string& path) { return removeFile(path); };
  return steps;
}

Error replaceFileWith(const ReplaceSteps& steps, const std::string& path, const ChunkFill& fill,
                      const ReplaceOptions& options) {
  const std::string temporary = options.temporary.empty() ? path + ".tmp" : options.temporary;
  const std::string dir = dirName(path);
  // A rename moves a file only within its folder's file system, and only the
  // folder of the target is flushed.
  if (dirName(temporary) != dir) {
    return Error::make("replace " + path + ": the temporary file " + temporary +
                       " is not in its folder");
  }
  if (Error err = steps.remove(temporary); err && !is(err, errNotExist())) return err;
  Error err = steps.writeNew(temporary, fill);
  if (!err && options.check) err = options.check(temporary);
  if (!err) err = steps.rename(temporary, path, options.replace);
  if (err) {
    // Whatever became of it, the temporary file goes; one that is already
    // gone (never made) is no concern.
    steps.remove(temporary);
    return err;
  }
  return steps.syncDir(dir);
}

Error replaceFileStream(const std::string& path, const ChunkFill& fill,
                        const ReplaceOptions& options) {
  return replaceFileWith(platformReplaceSteps(), path, fill, options);
}

Error replaceWithCopy(const std::string& from, const std::string& path,
                      const ReplaceOptions& options) {
  return replaceFileStream(
      path, [&from](const ChunkSink& put) { return readChunks(from, put); }, options);
}

Error replaceFile(const std::string& path, std::string_view bytes, const ReplaceOptions& options) {
  return replaceFileStream(
      path, [bytes](const ChunkSink& put) { return put(bytes); }, options);
}

}  // namespace bv::fs
