/*
 * Turns one schedule block into a BlockPlan and hands it to the playback. The play functions,
 * whether given a typed block or raw JSON, all end in queueBlockAt, which first requires an active
 * agent, then has planBlock check the values and resolve the files. The playback is called only
 * with a complete plan, so a bad value or a missing file leaves what is playing alone. The helpers
 * below planBlock each work out one part of the plan and keep no state between calls.
 */
#include "schedule/block_play.h"

#include <chrono>
#include <utility>

#include "audio/decode.h"
#include "base/fs.h"
#include "base/kst.h"
#include "base/strings.h"
#include "core/media_folders.h"
#include "core/settings.h"
#include "core/voice_tracks.h"

namespace bv {

namespace {

using json::Value;

constexpr int64_t kDefaultGapSeconds = 3;

bool isWAVName(const std::string& path) {
  return isAudioFile(path, AudioNames::kWAVOnly);
}

// The first file of the folder (in byte order) whose name passes keep.
Result<std::string> firstFileWhere(const std::string& folder, AudioNames which, const char* none) {
  auto [entries, err] = fs::listDir(folder);
  if (err) return err;
  for (const fs::DirEntry& e : entries) {
    if (!e.isDir && isAudioFile(e.name, which)) return e.name;
  }
  return Error::make(none);
}

// Type 0 is a voice track looked up by number, type 3 a chime looked up by file name; other types
// are errors. The file is looked up now, so a missing one fails the block before the playback is
// touched.
Result<std::string> itemPath(const std::string& dataDir, const std::string& mediaDir,
                             const ScheduleItem& item) {
  if (!item.isObject) return Error::make("schedule item must be an object");
  int64_t type = item.type;
  std::string path;
  if (type == 0) {
    auto [p, err] = ttsTrackPath(dataDir, item.track);
    if (err) return err;
    path = std::move(p);
  } else if (type == 3) {
    std::string chimes = fs::joinPath(mediaDir, media::kChime);
    std::string name = item.chimeFile;
    if (name.empty()) {
      auto [first, err] = firstAudioName(chimes);
      if (err) return err;
      name = std::move(first);
    }
    // An empty result means that the join was refused, for instance for a name that leads out of
    // the chime folder.
    path = fs::safeJoin(chimes, name);
    if (path.empty()) return Error::make("invalid chime filename");
  } else {
    return Error::make("unsupported schedule item type " + std::to_string(type));
  }
  if (auto [isDir, err] = fs::statIsDir(path); err) {
    return wrap("broadcast audio file unavailable", err);
  }
  return path;
}

// Stops at the first error, and nothing outside the local plan has changed by then. The
// configuration is copied once, so all paths of a plan come from the same folders even if the
// settings change meanwhile.
Result<BlockPlan> planBlock(Settings& settings, const ScheduleBlock& block, TimePoint t) {
  BlockPlan plan;
  ScheduledBackground& bg = plan.background;
  Config cfg = settings.config();

  int64_t mode = block.afterPlay;
  // Done before the range check and before the mode is stored, so a plan never carries mode 1.
  if (mode == 1) mode = 2;
  if (mode < 0 || mode > 5) {
    return Error::make("unsupported after_play mode " + std::to_string(mode));
  }
  bg.mode = mode;
  if (isBackgroundMode(mode)) {
    bg.path = resolveMediaPath(cfg.mediaDir, block.bgFolder);
    auto [isDir, err] = fs::statIsDir(bg.path);
    if (err) return wrap("background path unavailable", err);
    // Modes 2 and 5 play the files of a folder, so a single file is refused. Mode 4 takes a folder
    // or one WAV file.
    if ((mode == 2 || mode == 5) && !isDir) {
      return Error::make("MP3 background path must be a local media folder");
    }
    if (mode == 4 && !isDir && !isWAVName(bg.path)) {
      return Error::make("WhiteNoise background must be a folder or WAV file");
    }
  }
  bg.musicLevel = block.bgVol;
  plan.duckLevel = block.duckMode;
  bg.wn2Level = block.wn2Vol;
  // Besides 0..max, -1 is let through and handed on unchanged, so the playback has to cope with
  // it. The limits differ: 101 is refused as a music level but accepted as a duck level.
  auto volumeOK = [](int64_t v, int64_t max) { return v >= -1 && v <= max; };
  if (!volumeOK(bg.musicLevel, 100) || !volumeOK(plan.duckLevel, 255) ||
      !volumeOK(bg.wn2Level, 100)) {
    return Error::make("invalid scheduled volume");
  }
  auto [wn2, wn2Err] = scheduledWN2Path(cfg.mediaDir, block.wn2Folder);
  if (wn2Err) return wn2Err;
  bg.wn2Path = std::move(wn2.path);
  bg.wn2Label = std::move(wn2.label);
  auto [stop, stopErr] = scheduledBackgroundStop(block, t, isBackgroundMode(mode));
  if (stopErr) return stopErr;
  bg.stop = stop;
  auto [gap, gapErr] = scheduledGap(block);
  if (gapErr) return gapErr;
  plan.gap = gap;
  auto [paths, pathsErr] = scheduledItemPaths(cfg.dataDir, cfg.mediaDir, block.items);
  if (pathsErr) return pathsErr;
  // The loop is expanded last because its positions count items, and at this point there is
  // exactly one path per item in the same order.
  auto [expanded, loopErr] = expandScheduleLoop(cfg.dataDir, block, std::move(paths));
  if (loopErr) return loopErr;
  plan.paths = std::move(expanded);
  return plan;
}

}  // namespace

Error queueBlockAt(Settings& settings, Playback& playback, const ScheduleBlock& block,
                   BlockPlace place, TimePoint t) {
  if (Error err = settings.requireActive()) return err;
  auto [plan, err] = planBlock(settings, block, t);
  if (err) return err;
  return playback.playBlock(std::move(plan), place);
}

Error playScheduleBlock(Settings& settings, Playback& playback, const ScheduleBlock& block,
                        TimePoint now) {
  return queueBlockAt(settings, playback, block, BlockPlace::kBehind, now);
}

Error playPriorityBlock(Settings& settings, Playback& playback, const ScheduleBlock& block,
                        TimePoint now) {
  return queueBlockAt(settings, playback, block, BlockPlace::kAhead, now);
}

Error playScheduleBlock(Settings& settings, Playback& playback, const Value& block, TimePoint now) {
  return playScheduleBlock(settings, playback, readScheduleBlock(block), now);
}

Error playPriorityBlock(Settings& settings, Playback& playback, const Value& block, TimePoint now) {
  return playPriorityBlock(settings, playback, readScheduleBlock(block), now);
}

// 25 gives 2.5 seconds and 1 gives 0.1 seconds, the shortest pause possible. Since 0 selects the
// default, a block cannot ask for no pause at all.
Result<Duration> gapOfTenths(int64_t tenths) {
  if (tenths < 0 || tenths > 100) return Error::make("gap_ds must be 0..100");
  if (tenths == 0) return Duration(std::chrono::seconds(kDefaultGapSeconds));
  return Duration(std::chrono::milliseconds(100) * tenths);
}

Result<Duration> scheduledGap(const ScheduleBlock& block) {
  // The mere presence of gap_ds decides. With gap_ds 0 and gap_seconds 10 the pause is 3 seconds,
  // not 10.
  if (block.gapDS) return gapOfTenths(*block.gapDS);
  if (!block.gapSeconds) return Duration(std::chrono::seconds(kDefaultGapSeconds));
  int64_t n = *block.gapSeconds;
  if (n < 0 || n > 60) return Error::make("gap_seconds must be 0..60");
  if (n == 0) return Duration(std::chrono::seconds(kDefaultGapSeconds));
  return Duration(std::chrono::seconds(n));
}

// Keeps the order of the items and gives one path for each, which expandScheduleLoop relies on.
// The first item that fails makes the whole list fail.
Result<std::vector<std::string>> scheduledItemPaths(const std::string& dataDir,
                                                    const std::string& mediaDir,
                                                    const std::vector<ScheduleItem>& items) {
  std::vector<std::string> paths;
  for (const ScheduleItem& item : items) {
    auto [path, err] = itemPath(dataDir, mediaDir, item);
    if (err) return err;
    paths.push_back(std::move(path));
  }
  return paths;
}

// The range is half open: loop_from is the first repeated position and loop_to the one after the
// last. For paths A B C D with from 1, to 3, two passes and an again track R, the result is A B C
// R B C D.
Result<std::vector<std::string>> expandScheduleLoop(const std::string& dataDir,
                                                    const ScheduleBlock& block,
                                                    std::vector<std::string> paths) {
  if (!block.loop) return paths;
  const int64_t n = static_cast<int64_t>(paths.size());
  const auto [from, to, times, again] = *block.loop;
  // The upper bound is checked against the number of paths, so the iterator arithmetic below stays
  // within the vector. A block without items cannot have a loop, as to would have to be both above
  // 0 and at most 0.
  if (!(0 <= from && from < to && to <= n && 2 <= times && times <= 5)) {
    return Error::make(
        "loop_from, loop_to, and loop_times must define a valid 2..5 pass item range");
  }
  if (again < 0 || again > kMaxTracks) return Error::make("again_track must be 0..100");
  std::string againPath;
  if (again > 0) {
    againPath = ttsTrackPath(dataDir, again).value();
    if (auto [isDir, err] = fs::statIsDir(againPath); err) {
      return wrap("again_track audio unavailable", err);
    }
  }
  std::vector<std::string> out(paths.begin(), paths.begin() + from);
  for (int64_t pass = 0; pass < times; pass++) {
    // The again track announces a repetition, so it is left out before the first pass.
    if (pass > 0 && again > 0) out.push_back(againPath);
    out.insert(out.end(), paths.begin() + from, paths.begin() + to);
  }
  out.insert(out.end(), paths.begin() + to, paths.end());
  return out;
}

// For t at 20:30:15 in Korea, a stop of 20:31 falls on the same day and one of 20:30 on the next,
// because whole minutes are compared and an equal minute counts as past.
Result<std::optional<TimePoint>> scheduledBackgroundStop(const ScheduleBlock& block, TimePoint t,
                                                         bool backgroundMode) {
  bool hasHour = block.bgStopHour.has_value(), hasMin = block.bgStopMin.has_value();
  if (!hasHour && !hasMin) return std::optional<TimePoint>();
  if (!backgroundMode) return Error::make("bg_stop requires an after-play background mode");
  int64_t h = block.bgStopHour.value_or(-1), m = block.bgStopMin.value_or(-1);
  // Giving only one of the two members is an error, as is a value out of range.
  if (!hasHour || !hasMin || h < 0 || h > 23 || m < 0 || m > 59) {
    return Error::make("bg_stop_hour/min must specify a valid time");
  }
  using std::chrono::seconds;
  // Korea's midnight of t's date, as a time point.
  const seconds offset(kstLocation().offsetSeconds);
  // Shifting by the offset before rounding down to days finds the Korean date: 16:00 UTC is
  // already 01:00 of the next day there. The offset is taken off again below to return to a real
  // time point.
  auto local = std::chrono::floor<seconds>(t) + offset;
  auto midnight = std::chrono::floor<std::chrono::days>(local);
  int64_t minuteOfDay = std::chrono::floor<std::chrono::minutes>(local - midnight).count();
  TimePoint stop = TimePoint(midnight - offset) + std::chrono::minutes(h * 60 + m);
  if (minuteOfDay >= h * 60 + m) stop += std::chrono::days(1);
  return std::optional<TimePoint>(stop);
}

// The label is the name of the folder holding the file in both cases: "rain" with a first file
// a.wav, and "rain/a.wav" given directly, both yield the label "rain".
Result<WN2Choice> scheduledWN2Path(const std::string& mediaDir, const std::string& text) {
  if (trimSpace(text).empty()) return WN2Choice{};
  std::string path = fs::safeJoin(mediaDir, text);
  if (path.empty()) return Error::make("invalid wn2_folder");
  auto [isDir, err] = fs::statIsDir(path);
  if (err) return wrap("WN2 audio unavailable", err);
  if (isDir) {
    auto [name, nameErr] = firstWAVName(path);
    if (nameErr) return nameErr;
    return WN2Choice{fs::joinPath(path, name), fs::baseName(path)};
  }
  if (isWAVName(path)) return WN2Choice{path, fs::baseName(fs::dirName(path))};
  return Error::make("WN2 audio must be a WAV file or folder containing WAV files");
}

std::string resolveMediaPath(const std::string& mediaDir, const std::string& text) {
  if (trimSpace(text).empty()) return mediaDir;
  return fs::safeJoin(mediaDir, text);
}

Result<std::string> firstAudioName(const std::string& folder) {
  return firstFileWhere(folder, AudioNames::kMP3OrWAV, "Chime folder has no playable audio files");
}

Result<std::string> firstWAVName(const std::string& folder) {
  return firstFileWhere(folder, AudioNames::kWAVOnly,
                        "WhiteNoise folder has no playable WAV files");
}

}  // namespace bv
