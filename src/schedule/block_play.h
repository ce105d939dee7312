// One block of the schedule played: its voice tracks and chimes become one
// voice sequence, and its after-play mode says what the shop hears once the
// last clip has ended.
//
// After-play modes (`after_play`, 1 reads as 2):
//   0  music and white noise stop; silence after the block
//   2  music and white noise stop; `bg_folder` plays after it, by name, looping
//   3  the background keeps playing under the block with the block's ducking
//   4  like 2, but `bg_folder` may also name one WAV file, which loops
//   5  like 2, in random order
// In the background modes 2, 4 and 5 the white noise of `wn2_folder` starts
// with the background, `bg_vol`/`wn2_vol` override the volumes, and
// `bg_stop_hour`/`bg_stop_min` stop it at that time of day (Korea time).
//
// The block captures the play generation when it is queued (mode 3 the
// current one; the others stop the background, which moves it on). Whatever
// moves it on before the last clip ends (a later block, a manual start, a
// stop) cancels the block's background (the playback's steps).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "playback/playback.h"
#include "schedule/schedule_document.h"

namespace bv {

class Settings;

// Checks the block's playback members, resolves its files (in the
// configuration's folders) and plays it (behind or ahead of the voice
// already there); t is the time the stop time of the background is
// reckoned from. A failure before the background is stopped changes
// nothing.
Error queueBlockAt(Settings& settings, Playback& playback, const ScheduleBlock& block,
                   BlockPlace place, TimePoint t);
// queueBlockAt behind the voice (a block run by hand).
Error playScheduleBlock(Settings& settings, Playback& playback, const ScheduleBlock& block,
                        TimePoint now);
// queueBlockAt ahead of the voice (broadcast commands).
Error playPriorityBlock(Settings& settings, Playback& playback, const ScheduleBlock& block,
                        TimePoint now);
// The same for a block not read yet (read as a stored one is, not validated).
Error playScheduleBlock(Settings& settings, Playback& playback, const json::Value& block,
                        TimePoint now);
Error playPriorityBlock(Settings& settings, Playback& playback, const json::Value& block,
                        TimePoint now);

// The pause of `gap_ds` tenths of a second: 0..100, 0 gives 3 seconds.
Result<Duration> gapOfTenths(int64_t tenths);
// The pause between a block's clips: `gap_ds` tenths of a second (0..100)
// before `gap_seconds` (0..60); 0 or neither member gives 3 seconds.
Result<Duration> scheduledGap(const ScheduleBlock& block);
// The files of the items: voice tracks of the data folder, chimes of the
// media folder's "Chime" folder (the first playable one without a name).
// Every file must exist.
Result<std::vector<std::string>> scheduledItemPaths(const std::string& dataDir,
                                                    const std::string& mediaDir,
                                                    const std::vector<ScheduleItem>& items);
// The paths with the block's repeated range (`loop_from` to `loop_to`,
// `loop_times` passes, `again_track` before each repetition).
Result<std::vector<std::string>> expandScheduleLoop(const std::string& dataDir,
                                                    const ScheduleBlock& block,
                                                    std::vector<std::string> paths);
// The background's stop time: `bg_stop_hour`:`bg_stop_min` Korea time on
// t's date, or the next day when that minute is not after t's; none without
// either member.
Result<std::optional<TimePoint>> scheduledBackgroundStop(const ScheduleBlock& block, TimePoint t,
                                                         bool backgroundMode);

struct WN2Choice {
  std::string path;   // "" for no white noise
  std::string label;  // the name of the folder it comes from
};
// The white noise of `wn2_folder`: a WAV file, or the first WAV file of a
// folder; blank text gives none.
Result<WN2Choice> scheduledWN2Path(const std::string& mediaDir, const std::string& text);
// The media folder for blank text, else the text inside it ("" if refused).
std::string resolveMediaPath(const std::string& mediaDir, const std::string& text);
// The first file of the folder, in byte order of the names, with the
// extension .mp3 or .wav (any case) / .wav only.
Result<std::string> firstAudioName(const std::string& folder);
Result<std::string> firstWAVName(const std::string& folder);

}  // namespace bv
