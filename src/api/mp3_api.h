// Voice tracks: upload, playback, deletion, listing and naming; the simple
// transport actions of the voice and music players; the voice status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/control_api.h"
#include "api/voice_track_store.h"

namespace bv {

// A play request for this number plays a chime of the media folder.
inline constexpr int64_t kChimeTrack = 254;
// The largest upload body: the file plus room for the form around it.
inline constexpr size_t kMaxUploadBody = kMaxTrackBytes + 65536;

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

// The transport actions of the voice and music players. Each reads the
// body's `mac` (400 "invalid JSON" when it does not decode) and echoes it;
// those that need an active agent answer 409 with the refusal or the
// player's own error.
// mp3/stop (POST): drops the current voice and the whole queue.
void handleVoiceStop(Device& device, http::ReplyWriter& w, http::Request& r);
// mp3/pause (POST): toggles the voice pause.
void handleVoicePause(Device& device, http::ReplyWriter& w, http::Request& r);
// mp3/resume (POST): clears the voice pause; needs an active agent.
void handleVoiceResume(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/stop (POST): stops the music and clears its playlist.
void handleMusicStop(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/pause (POST): toggles the music pause.
void handleMusicPause(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/next, sd/prev (POST): the next or previous music track; need an active
// agent.
void handleMusicNext(Device& device, http::ReplyWriter& w, http::Request& r);
void handleMusicPrev(Device& device, http::ReplyWriter& w, http::Request& r);

}  // namespace bv
