/*
 * Turns HTTP requests about voice tracks and the voice and music players into calls on the Device,
 * and its results into JSON replies. Input is decoded and range-checked before anything on the
 * device is touched, and a handler returns right after writing an error so that one request gets
 * one reply. Track files and names go through a store built from the configured data folder, while
 * playback goes through device.playback. The short transport handlers share playerAction, and
 * activePlayerAction adds the active check to it.
 */
#include "api/mp3_api.h"

#include <string>

#include "api/multipart.h"
#include "api/request.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/strings.h"
#include "config/config.h"
#include "core/media_folders.h"
#include "core/settings.h"
#include "core/status_board.h"
#include "playback/playback.h"

namespace bv {

namespace {

using json::Value;

// The voice tracks of the agent's data folder.
VoiceTrackStore trackStore(Device& device) {
  // The store is built anew on each call from the data folder configured at that moment, so
  // handlers keep no store between requests.
  return VoiceTrackStore(device.settings.config().dataDir);
}

// The reply status of a failed save: 413 too large, 400 bytes that are no
// track, 500 a file error.
int saveErrorStatus(const Error& err) {
  // Anything not recognised here falls through to 500, so a new error of the store that is the
  // client's fault needs its own line.
  if (is(err, errTrackTooLarge())) return 413;
  if (is(err, errTrackEmpty()) || is(err, errTrackUndecodable())) return 400;
  return 500;
}

// A transport action: reads the body's `mac`, runs `act` and answers "ok"
// with the mac, or 409 with the error of `act`.
template <class Act>
void playerAction(http::ReplyWriter& w, http::Request& r, Act act) {
  std::string mac;
  // A false result means the error reply is already written, hence the bare return; a second write
  // would answer twice.
  if (!readRecordBody(w, r, [&](json::RecordReader& m) { m.str("mac", mac); })) {
    return;
  }
  // The action runs only once the body has decoded, so a malformed request leaves the player as it
  // was.
  if (Error err = act()) {
    writeError(w, 409, err.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(mac)}});
}

// playerAction for a step that needs an active agent: 409 with the refusal
// or with the step's own error.
template <class Step>
void activePlayerAction(Device& device, http::ReplyWriter& w, http::Request& r, Step step) {
  playerAction(w, r, [&] {
    // The check sits inside the action, so it runs after the body is read: a bad body gets 400
    // even while the agent is inactive. The lambda's return type is deduced, so `step` must return
    // exactly Error.
    if (Error err = device.settings.requireActive()) return err;
    return step();
  });
}

}  // namespace

// ---------------------------------------------------------------- tracks

void handleMP3Send(Device& device, http::ReplyWriter& w, http::Request& r) {
  // An oversized body and a malformed form share one message; the parser's own error text is not
  // passed on.
  auto [form, formErr] = readUploadForm(r, kMaxUploadBody);
  if (formErr) {
    writeError(w, 400, "file too large or invalid multipart form");
    return;
  }
  // A text that is no number reads as 0, never a valid track.
  int64_t track = form.integer("track", 0);
  if (!validTrack(track)) {
    writeError(w, 400, "track must be 1..100");
    return;
  }
  const multipart::FilePart* file = form.file("file");
  if (file == nullptr) {
    writeError(w, 400, "file field is required");
    return;
  }
  // The track number and the file's presence are settled by now, so an error here concerns the
  // content or the disk, which saveErrorStatus tells apart.
  if (Error err = trackStore(device).save({track, file->data})) {
    writeError(w, saveErrorStatus(err), err.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(form.value("mac"))},
              {"track", Value::integer(track)},
              {"bytes", Value::integer(static_cast<int64_t>(file->data.size()))}});
}

void handleMP3Play(Device& device, http::ReplyWriter& w, http::Request& r) {
  std::string mac, file;
  int64_t track = 0;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) {
        m.str("mac", mac);
        m.integer("track", track);
        m.str("file", file);
      })) {
    return;
  }
  // 254 lies outside 1..100, so the chime number needs its own exception. A track left at its
  // initial 0 is refused.
  if (track != kChimeTrack && !validTrack(track)) {
    writeError(w, 400, "track must be 1..100 or the chime track 254");
    return;
  }
  // Asked after the body checks and before any path is built, so an inactive agent queues nothing.
  if (Error inactive = device.settings.requireActive()) {
    writeError(w, 409, inactive.message());
    return;
  }
  Config cfg = device.settings.config();
  std::string path;
  if (track == kChimeTrack) {
    // `file` comes from the request and matters only for chimes. An empty path is safeJoin's
    // refusal of the name and must not reach the player.
    path = fs::safeJoin(fs::joinPath(cfg.mediaDir, media::kChime), file);
    if (path.empty()) {
      writeError(w, 400, "invalid chime file");
      return;
    }
  } else {
    // Only a number that passed validTrack gets here, so the result is unwrapped without a test.
    path = ttsTrackPath(cfg.dataDir, track).value();
  }
  if (Error playErr = device.playback.playAnnouncement(path)) {
    // A full queue gets 429, telling the client that the same request may succeed later; other
    // playback errors get 400.
    writeError(w, refusalOf(playErr) == Refusal::kVoiceQueueFull ? 429 : 400, playErr.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(mac)}, {"track", Value::integer(track)}});
}

void handleMP3Track(Device& device, http::ReplyWriter& w, http::Request& r) {
  // A missing or non-numeric parameter becomes 0 and fails the range check below, just like an
  // out-of-range number.
  int64_t track = parseInt64(r.queryValue("track")).value_or(0);
  if (!validTrack(track)) {
    writeError(w, 400, "track must be 1..100");
    return;
  }
  // The current time is handed in because the deleted track is kept under a dated name.
  if (Error err = trackStore(device).remove(track, device.clock.now())) {
    writeError(w, is(err, errTrackNotFound()) ? 404 : 500, err.message());
    return;
  }
  replyOK(w, {{"mac", Value::string(r.queryValue("mac"))}, {"track", Value::integer(track)}});
}

void handleMP3Tracks(Device& device, http::ReplyWriter& w, http::Request& r) {
  VoiceTrackStore store = trackStore(device);
  json::Array sizes;
  // Element i belongs to track i + 1, so sizes[0] is track 1. Both single-track members must be
  // read before the array is moved into `tracks`.
  for (int64_t size : store.sizes()) sizes.push_back(Value::integer(size));
  json::Object o;
  o["mac"] = Value::string(r.queryValue("mac"));
  o["connected"] = Value::boolean(true);
  o["track1_bytes"] = sizes[0];
  o["track2_bytes"] = sizes[1];
  o["tracks"] = Value::array(std::move(sizes));
  // This is the fixed capacity, the same as max_tracks, not the number of tracks stored.
  o["count"] = Value::integer(kMaxTracks);
  o["max_tracks"] = Value::integer(kMaxTracks);
  o["names"] = Value::object(store.names());
  o["error"] = Value::string("");
  writeJSON(w, 200, Value::object(std::move(o)));
}

void handleMP3TrackName(Device& device, http::ReplyWriter& w, http::Request& r) {
  int64_t trackNo = 0;
  std::string name;
  // decodeRecordBody only returns its error, unlike readRecordBody, so a decoding failure can
  // share the 400 message below with the range checks.
  Error err = decodeRecordBody(r, [&](json::RecordReader& m) {
    m.integer("track_no", trackNo);
    m.str("name", name);
  });
  // The limit counts the bytes as sent, before trimming.
  if (err || !validTrack(trackNo) || name.size() > kMaxTrackNameBytes) {
    writeError(w, 400, "track_no must be 1..100 and name at most 100 characters");
    return;
  }
  if (Error writeErr = trackStore(device).setName(trackNo, name)) {
    writeError(w, 500, writeErr.message());
    return;
  }
  replyOK(w, {});
}

// ---------------------------------------------------------------- players

void handleVoiceStop(Device& device, http::ReplyWriter& w, http::Request& r) {
  // No active check here, so a voice can be stopped while the agent is inactive. The empty Error
  // counts as success in playerAction.
  playerAction(w, r, [&] {
    device.playback.stopAnnouncements();
    return Error();
  });
}

void handleVoicePause(Device& device, http::ReplyWriter& w, http::Request& r) {
  playerAction(w, r, [&] {
    device.playback.pauseAnnouncements();
    return Error();
  });
}

void handleVoiceResume(Device& device, http::ReplyWriter& w, http::Request& r) {
  activePlayerAction(device, w, r, [&] { return device.playback.resumeAnnouncements(); });
}

void handleMusicStop(Device& device, http::ReplyWriter& w, http::Request& r) {
  // Like the voice stop, this works on an inactive agent.
  playerAction(w, r, [&] {
    device.playback.music().stop();
    return Error();
  });
}

void handleMusicPause(Device& device, http::ReplyWriter& w, http::Request& r) {
  playerAction(w, r, [&] {
    device.playback.music().pause();
    return Error();
  });
}

void handleMusicNext(Device& device, http::ReplyWriter& w, http::Request& r) {
  activePlayerAction(device, w, r, [&] { return device.playback.music().next(); });
}

void handleMusicPrev(Device& device, http::ReplyWriter& w, http::Request& r) {
  activePlayerAction(device, w, r, [&] { return device.playback.music().previous(); });
}

void handleMP3Status(Device& device, http::ReplyWriter& w, http::Request&) {
  writeJSON(w, 200, device.playback.announcementStatus());
}

void handleMP3Volume(Device& device, http::ReplyWriter& w, http::Request& r) {
  int64_t level = 0;
  if (!readRecordBody(w, r, [&](json::RecordReader& m) { m.integer("level", level); })) {
    return;
  }
  // Voice and duck volumes stay as configured; only the music volume moves.
  Config cfg = device.settings.config();
  // setVolumes takes all three values at once, so the current ones are handed back: with voice 80
  // and duck 20, level 40 becomes setVolumes(80, 40, 20). It also judges the level, which is not
  // checked here.
  if (Error err = device.settings.setVolumes(cfg.ttsVolume, level, cfg.duckVolume)) {
    writeError(w, 400, err.message());
    return;
  }
  replyOK(w, {{"level", Value::integer(level)}});
}

}  // namespace bv
