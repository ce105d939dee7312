// Voice tracks: upload, playback, deletion, listing and naming; the simple
// transport actions of the voice and music players; the voice status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/control_api.h"
#include "base/error.h"
#include "base/json.h"
#include "core/voice_tracks.h"

namespace bv {

// A play request for this number plays a chime of the media folder.
inline constexpr int64_t kChimeTrack = 254;
// The largest voice track file that is stored.
inline constexpr size_t kMaxTrackBytes = 512000;
// The largest upload body: the file plus room for the form around it.
inline constexpr size_t kMaxUploadBody = kMaxTrackBytes + 65536;
// The longest track name, in bytes.
inline constexpr size_t kMaxTrackNameBytes = 100;

// "track-names.json" in the data folder.
std::string trackNamesPath(const std::string& dataDir);

// What the names file holds: the string members of its object.
struct TrackNames {
  json::Object names;
  // The file reads but holds no JSON object (then names is empty).
  bool invalid = false;
};
// Reads the names file: a missing file holds no names; a file that exists
// but cannot be read is an error.
Result<TrackNames> loadTrackNames(const std::string& dataDir);
// The track names for a listing: a missing, unreadable or invalid file
// counts as empty.
json::Object readTrackNames(const std::string& dataDir);

// Moves the file at path to the name `aside` (when `first` is 1), or to the
// first of aside.N, aside.N+1, … (N = `first`, at least 2) that is free: a
// file set aside earlier is never replaced. The name used.
Result<std::string> moveAside(const std::string& path, const std::string& aside, int64_t first = 1);

// How many copies of one track its deletions keep.
inline constexpr size_t kMaxDeletedCopies = 10;

// Sets the track file at `trackPath` aside as a copy of a deletion at `stamp`
// (local time as YYYYMMDDhhmmss): trackPath.deleted.STAMP, or with ".N" after
// it, N above the number of every copy of that second. Then removes the
// oldest copies of the track until `keep` are left, never the new one (even
// when a clock set back gave it the oldest time). Oldest means the earliest
// time in the name, then the lower number: the names record when each
// deletion happened, while a file's modification time is that of its
// upload. Names that are no such copy are left alone; a copy that cannot be
// removed is logged. The name used.
Result<std::string> setAsideDeleted(const std::string& trackPath, const std::string& stamp,
                                    size_t keep);

// mp3/send (POST): stores an uploaded voice track once it decodes.
void handleMP3Send(Device& device, http::ReplyWriter& w, http::Request& r);
// mp3/play-track (POST): queues a voice track or a chime.
void handleMP3Play(Device& device, http::ReplyWriter& w, http::Request& r);
// mp3/track (DELETE): sets a voice track aside under a dated name (with a
// number after it when two deletions of the track fall in one second),
// keeping the newest kMaxDeletedCopies such copies of the track.
void handleMP3Track(Device& device, http::ReplyWriter& w, http::Request& r);
// esp/mp3-tracks (GET): the sizes and names of all tracks.
void handleMP3Tracks(Device& device, http::ReplyWriter& w, http::Request& r);
// esp/mp3-track-name (POST): names a track or removes its name. A names file
// that cannot be read is left as it is (500); one that holds no JSON object
// is moved aside to track-names.json.bad first.
void handleMP3TrackName(Device& device, http::ReplyWriter& w, http::Request& r);
// mp3/status (GET): the voice player's state.
void handleMP3Status(Device& device, http::ReplyWriter& w, http::Request& r);
// mp3/volume (POST): the music volume alone.
void handleMP3Volume(Device& device, http::ReplyWriter& w, http::Request& r);

// The transport actions of the voice and music players: "voice-stop",
// "voice-pause", "voice-resume", "music-stop", "music-pause", "music-next",
// "music-prev".
void audioControl(Device& device, http::ReplyWriter& w, http::Request& r, std::string_view action);

// An action name as a template argument: handleAudioAction<"voice-stop">.
template <size_t N>
struct ActionName {
  char text[N];
  // Implicit, so that a string literal names the action.
  constexpr ActionName(const char (&name)[N]) {  // NOLINT(google-explicit-constructor)
    for (size_t i = 0; i < N; i++) text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// audioControl with one action, as a route's handler.
template <ActionName kAction>
void handleAudioAction(Device& device, http::ReplyWriter& w, http::Request& r) {
  audioControl(device, w, r, kAction.view());
}

}  // namespace bv
