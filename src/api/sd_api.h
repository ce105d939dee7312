// The media folder and the white-noise player: the media index, the file
// listing with paging, and the music and WN2 players' routes.
#pragma once

#include "api/control_api.h"

namespace bv {

// sd/index (GET): the media index.
void handleSDIndex(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/files (GET): one page of a folder's audio files and all its subfolders.
void handleSDFiles(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/play (POST): plays one file of the media folder once as music.
void handleSDPlay(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/autoplay and sd/auto-play (POST): plays a folder as a looping playlist,
// or loops one WAV file.
void handleSDAutoplay(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/seek (POST): moves the current music track to a second.
void handleSDSeek(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/status (GET): the music player's status object.
void handleSDStatus(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/wn2/play (POST): loops one WAV file on the WN2 player.
void handleWN2Play(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/wn2/stop (POST): stops the WN2 player.
void handleWN2Stop(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/wn2/status (GET): the WN2 player's status object.
void handleWN2Status(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/wn2/volume (POST): the WN2 player's volume.
void handleWN2Volume(Device& device, http::ReplyWriter& w, http::Request& r);
// sd/wn/volume (POST): the volume of music played from the white-noise
// folder.
void handleWnVolume(Device& device, http::ReplyWriter& w, http::Request& r);

}  // namespace bv
