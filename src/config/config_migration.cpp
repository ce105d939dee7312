/*
 * Adjusts the folders of a moved installation, gives a copied one its own identity, and brings an
 * older configuration with its data into place. A migration loads the old record, copies its data
 * and media folder by folder, and saves the new record at the end. The copy steps keep no state in
 * memory: what already lies in the destination is compared and accepted when identical, so an
 * interrupted run can be repeated. The path helpers work on text alone and decide whether a folder
 * lies inside another, which both relocation and copying depend on.
 */
#include "config/config_migration.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/shared_config.h"

namespace bv {

namespace {

namespace stdfs = std::filesystem;

constexpr bool kWindowsPaths = stdfs::path::preferred_separator == '\\';
constexpr char kSeparator = kWindowsPaths ? '\\' : '/';

bool isSeparator(char c) {
  // Elsewhere than on Windows a backslash is an ordinary character of a file name and must not
  // split it.
  return c == '/' || (kWindowsPaths && c == '\\');
}

// The volume of an absolute path as Windows names it ("C:" or
// "\\server\share"); empty elsewhere.
std::string volumeOf(std::string_view p) {
  if (!kWindowsPaths) return "";
  if (p.size() >= 2 && p[1] == ':') return std::string(p.substr(0, 2));
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    // For "\\server\share\data" the scan starts behind the two leading separators, counts the one
    // after "server" and stops at the one after "share", giving "\\server\share". With no further
    // separator the whole text is the volume.
    size_t i = 2;
    for (int parts = 0; i < p.size(); i++) {
      if (isSeparator(p[i]) && ++parts == 2) break;
    }
    return std::string(p.substr(0, i));
  }
  return "";
}

// Splits what follows the volume into names. Empty and "." elements are dropped, so doubled or
// trailing separators make no difference; ".." is kept as a plain name, which is why callers need
// clean paths.
std::vector<std::string> elementsOf(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p.substr(volumeOf(p).size())) {
    if (isSeparator(c)) {
      if (!cur.empty() && cur != ".") out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty() && cur != ".") out.push_back(cur);
  return out;
}

// Folder names compare without regard to letter case, as Windows compares
// them; the rule is the same on every platform so a moved installation
// behaves alike everywhere.
bool sameName(std::string_view a, std::string_view b) {
  return equalFoldAscii(a, b);
}

bool samePath(std::string_view a, std::string_view b) {
  if (!sameName(volumeOf(a), volumeOf(b))) return false;
  auto ea = elementsOf(a), eb = elementsOf(b);
  // With both ends given, std::equal also compares the lengths, so a folder never equals its own
  // parent.
  return std::equal(ea.begin(), ea.end(), eb.begin(), eb.end(),
                    [](const std::string& x, const std::string& y) { return sameName(x, y); });
}

// The path of target relative to base (both absolute and clean), with path
// elements compared without regard to letter case; fails across volumes.
Result<std::string> relativeFold(std::string_view base, std::string_view target) {
  if (!sameName(volumeOf(base), volumeOf(target))) {
    return Error::make(std::string(target) + " and " + std::string(base) +
                       " lie on different volumes");
  }
  auto eb = elementsOf(base), et = elementsOf(target);
  size_t common = 0;
  while (common < eb.size() && common < et.size() && sameName(eb[common], et[common])) common++;
  std::string rel;
  // One ".." for each base element beyond the common part, then the rest of the target in its own
  // spelling: from "C:\app\data" to "C:\App\media\x" one element is common and the result is
  // "..\media\x".
  for (size_t i = common; i < eb.size(); i++) {
    if (!rel.empty()) rel += kSeparator;
    rel += "..";
  }
  for (size_t i = common; i < et.size(); i++) {
    if (!rel.empty()) rel += kSeparator;
    rel += et[i];
  }
  // Equal paths give ".", which relocateDir turns back into the root itself.
  return {rel.empty() ? "." : rel, Error()};
}

// The separator belongs to the tested prefix so that a folder named "..data" still counts as
// inside.
bool escapesRoot(const std::string& rel) {
  return rel == ".." || hasPrefix(rel, std::string("..") + kSeparator);
}

// Moves one folder from the old root to the new one, in place: with the roots "D:\old" and
// "E:\new", "D:\old\data" becomes "E:\new\data". An empty folder stays empty, and on an error dir
// is unchanged.
Error relocateDir(std::string& dir, const std::string& sourceRoot, const std::string& newRoot) {
  if (dir.empty()) return Error();
  auto [abs, absErr] = fs::absolutePath(dir);
  if (absErr) return absErr;
  auto [rel, relErr] = relativeFold(sourceRoot, abs);
  if (relErr || escapesRoot(rel)) {
    return Error::make("data path " + quote(dir) +
                       " is outside the copied installation; move it explicitly before using "
                       "this folder");
  }
  dir = rel == "." ? newRoot : fs::joinPath(newRoot, rel);
  return Error();
}

// The SHA-256 of a file, read piece by piece.
Result<std::string> sha256File(const std::string& path) {
  Sha256 h;
  if (Error err = fs::readChunks(path, [&h](std::string_view piece) {
        h.update(piece);
        return Error();
      })) {
    return err;
  }
  return {h.finish(), Error()};
}

// A legacy file is copied under this name beside its place and takes its own
// name only when complete: a copy cut short (a power cut, the process ended)
// is never taken for the file, and the next migration writes it again.
constexpr char kPartialSuffix[] = ".migrating";

// Copies one legacy file, or checks that the copy already there is the same.
Error copyLegacyFile(const std::string& src, const std::string& dst) {
  auto [present, statErr] = fs::lexists(dst);
  if (statErr) return statErr;
  if (!present) {
    // A file that appears at dst meanwhile is never replaced: it is
    // compared below like one that was there before.
    Error err =
        fs::replaceWithCopy(src, dst, {.temporary = dst + kPartialSuffix, .replace = false});
    // Only "already exists" goes on to the comparison. A completed copy also returns here, with an
    // empty error.
    if (!is(err, errExist())) return err;
  }
  auto [ours, oursErr] = sha256File(src);
  if (oursErr) return oursErr;
  auto [theirs, theirsErr] = sha256File(dst);
  if (theirsErr) return theirsErr;
  // Two differing files are a conflict for the user to settle; neither is changed.
  if (theirs != ours) return Error::make("migration file conflict: " + dst);
  return Error();
}

// Copies a file or, recursively, a folder. The first error ends the walk and leaves the files
// copied so far, which the next run accepts as identical.
Error walkCopy(const std::string& src, const std::string& dst) {
  auto [link, linkErr] = fs::isLink(src);
  if (linkErr) return linkErr;
  // Refused before src is treated as a file or folder; a followed link could lead out of the
  // legacy tree or back into it without end.
  if (link) return Error::make("migration does not follow linked data: " + src);
  if (!fs::isDir(src)) return copyLegacyFile(src, dst);
  if (Error err = fs::mkdirAll(dst)) return err;
  auto [entries, listErr] = fs::listDir(src);
  if (listErr) return listErr;
  for (const fs::DirEntry& e : entries) {
    if (Error err = walkCopy(fs::joinPath(src, e.name), fs::joinPath(dst, e.name))) return err;
  }
  return Error();
}

}  // namespace

Result<Config> relocateConfig(std::string_view bytes, const std::string& configPath,
                              const Config& c) {
  // Only the JSON container records the root it was saved under; other bytes give nothing to
  // relocate from.
  if (!json::valid(bytes)) return {c, Error()};
  Config out = c;
  // On another machine the recorded folders mean nothing, so the defaults beside the configuration
  // replace them without a look at the old root.
  if (c.foreignMachine) {
    out.dataDir = defaultDataDir(configPath);
    out.mediaDir = defaultMediaDir(configPath);
    return {out, Error()};
  }
  auto [container, decodeErr] = decodeSharedConfigJSON(bytes);
  if (decodeErr) return decodeErr;
  auto [newRoot, rootErr] = fs::absolutePath(fs::dirName(configPath));
  if (rootErr) return rootErr;
  // In an installation that was not moved, folders outside the root are fine. Once the root
  // differs, each folder must lie under the old root or loading fails.
  if (samePath(newRoot, container.sourceRoot)) return {c, Error()};
  if (Error err = relocateDir(out.dataDir, container.sourceRoot, newRoot)) return err;
  if (Error err = relocateDir(out.mediaDir, container.sourceRoot, newRoot)) return err;
  return {out, Error()};
}

// Volumes, window and server settings carry over from the copied record, while everything that
// ties it to the other installation is replaced or cleared.
Result<Config> provisionCopiedConfig(const std::string& configPath, const Config& c) {
  auto [identity, err] = drawInstallationIdentity();
  if (err) return err;
  Config out = c;
  out.agentID = identity.agentID;
  out.token = identity.token;
  out.deviceNumber.clear();
  out.active = false;
  out.standalone = true;
  out.foreignMachine = false;
  out.dataDir = defaultDataDir(configPath);
  out.mediaDir = defaultMediaDir(configPath);
  // The new identity is handed out only once it is stored; otherwise the next start would draw a
  // different one.
  if (Error saveErr = saveConfig(configPath, out)) return saveErr;
  return {out, Error()};
}

Error copyLegacyFolder(const std::string& source, const std::string& destination) {
  auto [present, statErr] = fs::lexists(source);
  if (statErr) return statErr;
  if (!present) return Error();
  auto [src, srcErr] = fs::absolutePath(source);
  if (srcErr) return srcErr;
  auto [dst, dstErr] = fs::absolutePath(destination);
  if (dstErr) return dstErr;
  if (src == dst) return Error();
  // A destination inside the source would make the walk copy its own output. From "/old/data",
  // "/old/data/new" gives "new" and is refused, while "/old/media" gives "../media" and passes. An
  // error here means different volumes, which cannot contain each other.
  auto [rel, relErr] = relativeFold(src, dst);
  if (!relErr && !escapesRoot(rel)) {
    return Error::make("migration destination must not be inside legacy data");
  }
  return walkCopy(src, dst);
}

Error migrateLegacyConfigs(const std::string& configPath,
                           const std::function<Result<std::string>()>& legacyLocation) {
  if (Error err = migrateLegacyConfig(configPath,
                                      fs::joinPath(defaultDataDir(configPath), "config.dpapi"))) {
    return err;
  }
  // The first migration also succeeds when it found nothing to migrate, so only the file itself
  // tells whether it did the work.
  auto [present, statErr] = fs::lexists(configPath);
  if (statErr) return statErr;
  if (present) return Error();
  auto [legacy, legacyErr] = legacyLocation();
  if (legacyErr) return legacyErr;
  return migrateLegacyConfig(configPath, legacy);
}

Error migrateLegacyConfig(const std::string& configPath, const std::string& legacyPath) {
  auto [present, statErr] = fs::lexists(configPath);
  if (statErr) return statErr;
  if (present) return Error();
  if (Error err = checkIdentityRecords(configPath)) return err;
  auto [legacy, loadErr] = loadConfig(legacyPath);
  if (loadErr) {
    // No legacy file means nothing to do. Any other failure must stop the start, or an identity
    // that could still be recovered would be passed over.
    if (is(loadErr, errNotExist())) return Error();
    return errorw("legacy configuration must be recovered before migration: %w", loadErr);
  }
  if (legacy.foreignMachine) return Error();
  // Folders the old record leaves empty are taken from the layout around the legacy file: "data"
  // beside it, and "media" inside that.
  std::string legacyData =
      legacy.dataDir.empty() ? fs::joinPath(fs::dirName(legacyPath), "data") : legacy.dataDir;
  std::string legacyMedia =
      legacy.mediaDir.empty() ? fs::joinPath(legacyData, "media") : legacy.mediaDir;
  Config record = legacy;
  record.dataDir = defaultDataDir(configPath);
  record.mediaDir = defaultMediaDir(configPath);
  if (Error err = copyLegacyFolder(legacyData, record.dataDir)) {
    return errorw("migrate PC data without replacing existing files: %w", err);
  }
  // Media kept inside the data folder was already copied above; this pass then finds identical
  // files and accepts them.
  if (Error err = copyLegacyFolder(legacyMedia, record.mediaDir)) {
    return errorw("migrate PC media without replacing existing files: %w", err);
  }
  // Must stay last: a file at configPath ends all later migrations, so saving it before a copy
  // that fails would leave the old data behind.
  return saveConfig(configPath, record);
}

}  // namespace bv
