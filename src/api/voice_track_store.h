// The voice tracks of the data folder as one store: the track files in
// "tracks" (stored whole once they decode; set aside under a dated name when
// deleted, the newest ten such copies of a track kept) and their names in
// "track-names.json". Every file that must survive a power cut is written
// through the crash-safe writer. The store keeps no state of its own: the
// device API's requests come one at a time, and each operation is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/voice_tracks.h"

namespace bv {

// The largest voice track file that is stored.
inline constexpr size_t kMaxTrackBytes = 512000;
// The longest track name, in bytes.
inline constexpr size_t kMaxTrackNameBytes = 100;
// How many copies of one track its deletions keep.
inline constexpr size_t kMaxDeletedCopies = 10;

// The refusals of the store; its other errors are those of the files.
// An upload without bytes: "empty or unreadable MP3 file".
const Error& errTrackEmpty();
// An upload over kMaxTrackBytes: "MP3 file exceeds 500 KB".
const Error& errTrackTooLarge();
// An upload that does not decode; the error save returns wraps it and reads
// "invalid MP3: " and the decoder's reason.
const Error& errTrackUndecodable();
// A deletion of a track that is not there (or cannot be examined): "track
// not found".
const Error& errTrackNotFound();

// A voice track as an upload brings it.
struct TrackUpload {
  int64_t track = 0;  // 1..kMaxTracks
  std::string_view bytes;
};

// What the names file holds: the string members of its object.
struct TrackNames {
  json::Object names;
  // The file reads but holds no JSON object (then names is empty).
  bool invalid = false;
};

class VoiceTrackStore {
 public:
  explicit VoiceTrackStore(std::string dataDir);

  // "track-names.json" in the data folder.
  std::string namesPath() const;

  // Stores the upload as its track once it decodes. The bytes are written as
  // the track's validation file ("track<n>.validate.mp3"), which takes the
  // track's name only after it decoded: an existing track is replaced by
  // that rename alone, and the validation file never outlives the call.
  Error save(const TrackUpload& upload) const;

  // Sets the track aside as a copy of its deletion at `at` (local time as
  // YYYYMMDDhhmmss after ".deleted.", with a number after it when two
  // deletions of the track fall in one second), then keeps the newest
  // kMaxDeletedCopies copies of the track. Its name stays.
  Error remove(int64_t track, TimePoint at) const;

  // The sizes of tracks 1..kMaxTracks in order; 0 for one that is missing
  // or cannot be examined.
  std::vector<int64_t> sizes() const;

  // Reads the names file: a missing file holds no names; a file that exists
  // but cannot be read is an error.
  Result<TrackNames> loadNames() const;
  // The names for a listing: a missing, unreadable or invalid file counts as
  // empty.
  json::Object names() const;
  // Names the track `name` trimmed, or removes its name when nothing is left
  // (the caller has checked kMaxTrackNameBytes). A names file that cannot be
  // read is left as it is (the error); one that holds no JSON object is
  // moved aside to track-names.json.bad (.2, .3 … when taken) first.
  Error setName(int64_t track, std::string_view name) const;

 private:
  std::string dataDir_;
};

}  // namespace bv
