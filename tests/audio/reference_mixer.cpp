/*
 * Computes the mix one output frame at a time from three sources: a music playlist, a looping
 * second background clip (WN2) and a queue of voice clips. Read calls frame for every four bytes,
 * and frame moves the positions on and calls nextVoice or advanceMusic when a clip has run out.
 * Commands that start or stop playback work with playGeneration_: raising it makes calls that
 * carry an older number fail and silences the callbacks of voice queued under it. Nothing here
 * takes a lock, so calls must not overlap.
 */
#include "reference_mixer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"

namespace bvtest {

namespace {

constexpr int64_t kRate = 44100;
constexpr int64_t kNanos = 1'000'000'000;

// Clamped to -1..1, scaled by 32767, truncated toward zero.
int16_t toSample(double x) {
  // The clamp must come before the cast, since converting a double outside the range of int16_t is
  // undefined.
  if (x > 1.0) x = 1.0;
  if (x < -1.0) x = -1.0;
  // 1.0 gives 32767 and -1.0 gives -32767, so -32768 never comes out; 0.5 gives 16383.5, cut to
  // 16383.
  return static_cast<int16_t>(x * 32767.0);
}

// Whole seconds plus the rest of the nanoseconds as a fraction, times the
// rate, truncated.
int64_t framesOf(bv::Duration d) {
  int64_t ns = d.count();
  // 1.5 s is 1 + 0.5, which gives 66150 frames. A duration shorter than one frame, such as 10
  // microseconds (0.441 frames), gives 0.
  double seconds = static_cast<double>(ns / kNanos) + static_cast<double>(ns % kNanos) / 1e9;
  return static_cast<int64_t>(seconds * kRate);
}

int64_t lengthOf(const bv::ClipRef& clip) {
  return static_cast<int64_t>(clip->samples.size());
}

void putLittleEndian(uint8_t* out, int16_t v) {
  // Going through uint16_t keeps the sign out of the shift: -1 is 0xFFFF and is written as FF FF.
  auto u = static_cast<uint16_t>(v);
  out[0] = static_cast<uint8_t>(u & 0xFF);
  out[1] = static_cast<uint8_t>(u >> 8);
}

// Trimmed, forward slashes, no slash at either end, lower case.
std::string canonicalName(const std::string& text) {
  std::string s = bv::trimSpace(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return bv::asciiLower(s);
}

bool inWhiteNoiseFolder(const std::string& name) {
  std::string n = canonicalName(name);
  // The slash belongs to the prefix, so "WhiteNoise\Rain" matches as "whitenoise/rain" but
  // "whitenoise2" does not.
  return n == "whitenoise" || n.rfind("whitenoise/", 0) == 0;
}

}  // namespace

// Clips queued by one call share a sequence number, which is how nextVoice and StopCurrentVoice
// tell where a group ends. The callers add startGap and done themselves.
ReferenceMixer::Item ReferenceMixer::itemOf(const bv::ClipRef& clip, bv::Duration gap,
                                            uint64_t generation, uint64_t sequence, bool instant) {
  Item item;
  item.clip = clip;
  item.gap = gap;
  item.track = bv::trackNumber(clip->name);
  item.generation = generation;
  item.sequence = sequence;
  item.instant = instant;
  return item;
}

ReferenceMixer::ReferenceMixer(const Files& files, bv::Clock& clock, bv::Volumes start)
    : files_(files),
      clock_(clock),
      ttsVolume_(start.tts),
      musicVolume_(start.music),
      duckVolume_(start.duck),
      wnVolume_(start.wn),
      wn2Volume_(start.wn2) {}

// Looks the path up in a table of ready clips; no file is read. An unknown path gives an error
// worded like a missing file.
bv::Result<bv::ClipRef> ReferenceMixer::decode(const std::string& path) const {
  auto it = files_.clips.find(path);
  if (it == files_.clips.end()) {
    return bv::Error::make("open " + path + ": no such file or directory");
  }
  return {it->second, bv::Error()};
}

bv::Error ReferenceMixer::gate() const {
  return gateOpen() ? bv::Error() : bv::Error::make("PC audio is inactive");
}

bv::Error ReferenceMixer::generationStep(uint64_t generation, bv::GenerationRule rule) {
  // kKeepCurrent only compares and refuses an outdated number; any other rule ignores the number
  // passed and raises the counter. As this changes state, callers run it after the checks that can
  // fail.
  if (rule == bv::GenerationRule::kKeepCurrent) {
    if (generation != playGeneration_) return bv::Error::make("scheduled background was canceled");
  } else {
    playGeneration_++;
  }
  return bv::Error();
}

// ---------------------------------------------------------------- the pull

bv::Result<size_t> ReferenceMixer::Read(uint8_t* buf, size_t len) {
  // A frame is two 16-bit samples. A len of 10 fills 2 frames and returns 8, leaving the last 2
  // bytes untouched.
  size_t frames = len / 4;
  for (size_t f = 0; f < frames; f++) frame(buf + 4 * f);
  std::vector<bv::DoneFunc> done;
  // The list is swapped out before anything runs, so a callback may call StopAll or queue more
  // voice without changing the vector being walked.
  done.swap(doneCallbacks_);
  for (auto& fn : done) fn();
  return {frames * 4, bv::Error()};
}

void ReferenceMixer::frame(uint8_t* out) {
  // While the gate is closed the frame is silent and no position, gap or idle count moves.
  if (!gateOpen()) {
    putLittleEndian(out, 0);
    putLittleEndian(out + 2, 0);
    return;
  }
  // The end is noticed at the start of the frame after the last sample, so the next clip can sound
  // in that same frame. The gapFrames_ test keeps a clip without samples from being passed over
  // before its pause has run.
  if (current_ && !voicePaused_ && gapFrames_ == 0 && voicePos_ >= lengthOf(current_->clip)) {
    nextVoice(true);
  }
  // Counts the silence since the last voice ended; queueInstant takes it off a broadcast's
  // lead-in.
  if (!current_ && hasVoiceEnd_ && !voicePaused_) voiceIdleFrames_++;

  double left = 0.0, right = 0.0;
  if (music_ && !musicPaused_) {
    if (musicPos_ >= lengthOf(music_)) {
      // A single looping track also goes through advanceMusic: with one file the index steps from
      // 0 back to 0.
      if (musicLoop_ || autoPlay_) {
        advanceMusic();
      } else {
        clearMusic();
      }
    }
    // Tested again because the step above may have left no clip, or one without samples.
    if (music_ && musicPos_ < lengthOf(music_)) {
      const bv::Frame& s = music_->samples[static_cast<size_t>(musicPos_)];
      // An override of 0 is a real level and mutes the music; a negative one means none is set.
      int64_t level = musicOverride_ >= 0                                       ? musicOverride_
                      : bv::equalFoldAscii(musicFolder_, bv::kWhiteNoiseFolder) ? wnVolume_
                                                                                : musicVolume_;
      double g = static_cast<double>(level) / 100.0;
      if (voiceActive()) {
        int64_t duck = duckOverride_ >= 0 ? duckOverride_ : duckVolume_;
        if (current_ && current_->instant) {
          // A broadcast mutes the music completely, except in the lead-in before its first sample,
          // where the normal duck level holds. queueInstant gives a startGap to the first clip
          // only, so the music stays muted in the pauses between clips.
          bool inLeadIn = current_->startGap > bv::Duration(0) && voicePos_ == 0 && gapFrames_ > 0;
          if (!inLeadIn) duck = 0;
        }
        // Duck levels run to 255 while volumes are percentages: music at 70 with duck 128 gives
        // 0.7 * 128 / 255, about 0.35.
        g = g * (static_cast<double>(duck) / 255.0);
      }
      musicPos_++;
      left = s.left * g;
      right = s.right * g;
    }
  }

  // A clip without frames has nothing to loop; it stays silent.
  if (wn2_ && !wn2_->samples.empty()) {
    // WN2 wraps round by itself, and neither ducking nor musicPaused_ affects it.
    if (wn2Pos_ >= lengthOf(wn2_)) wn2Pos_ = 0;
    const bv::Frame& s = wn2_->samples[static_cast<size_t>(wn2Pos_)];
    double w = static_cast<double>(wn2Override_ >= 0 ? wn2Override_ : wn2Volume_) / 100.0;
    wn2Pos_++;
    left += s.left * w;
    right += s.right * w;
  }

  if (current_ && !voicePaused_) {
    // A pause comes before the current clip's samples, and voicePos_ stands still until it has run
    // down.
    if (gapFrames_ > 0) {
      gapFrames_--;
    } else if (voicePos_ < lengthOf(current_->clip)) {
      const bv::Frame& s = current_->clip->samples[static_cast<size_t>(voicePos_)];
      voicePos_++;
      double v = static_cast<double>(ttsVolume_) / 100.0;
      left += s.left * v;
      right += s.right * v;
    }
  }

  // Only the finished sum is clamped: music at 0.8 plus voice at 0.5 makes 1.3 and comes out as
  // 32767.
  putLittleEndian(out, toSample(left));
  putLittleEndian(out + 2, toSample(right));
}

// Moves on to the next queued clip. finished is true when the clip played to its end and false
// when it was stopped; only a clip that played out can report done or start the idle count.
void ReferenceMixer::nextVoice(bool finished) {
  uint64_t s = current_ ? current_->sequence : 0;
  // The callback is only collected here; Read runs it after the last frame. It is dropped if the
  // generation has moved on since the clip was queued.
  if (finished && current_ && current_->done && current_->generation == playGeneration_ &&
      enabled_) {
    doneCallbacks_.push_back(current_->done);
  }
  // The pause after the old clip becomes the wait before the new one.
  if (current_ && current_->gap > bv::Duration(0)) gapFrames_ = framesOf(current_->gap);
  // A sequence has ended when the next item carries another number or there is none.
  if (finished && (queue_.empty() || queue_.front().sequence != s)) {
    hasVoiceEnd_ = true;
    voiceIdleFrames_ = 0;
  }
  current_.reset();
  voicePos_ = 0;
  if (queue_.empty()) return;
  current_ = queue_.front();
  queue_.pop_front();
  // Between sequences the longer wait counts, not the sum: a gap of 2 s and a lead-in of 1 s give
  // 88200 frames. Inside a sequence only the gap applies.
  if (current_->sequence != s) gapFrames_ = std::max(gapFrames_, framesOf(current_->startGap));
}

void ReferenceMixer::advanceMusic() {
  if (musicFiles_.empty()) {
    music_.reset();
    musicPos_ = 0;
    musicFolder_.clear();
    autoPlay_ = false;
    musicLoop_ = false;
    return;
  }
  auto n = static_cast<int64_t>(musicFiles_.size());
  int64_t step = 1;
  if (random_) {
    auto wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch())
            .count();
    // Uses the clock's nanoseconds within the second, kept non-negative for times before the
    // epoch. With 4 files and ns = 6 the step is 1 + 6 % 4 = 3. A step of n picks the same file
    // again.
    int64_t ns = ((wall % kNanos) + kNanos) % kNanos;
    step = 1 + ns % n;
  }
  musicIndex_ = (musicIndex_ + step) % n;
  auto [clip, err] = decode(musicFiles_[static_cast<size_t>(musicIndex_)]);
  if (err) {
    // The file list and index stay, so Next can go on to the following file; frame does not try
    // again by itself.
    music_.reset();
    return;
  }
  music_ = clip;
  musicPos_ = 0;
}

// ---------------------------------------------------------------- clearing

void ReferenceMixer::clearMusic() {
  // Leaves musicOverride_ alone, because a track that simply ends comes here too. Commands that
  // should drop the override do so themselves.
  music_.reset();
  musicFolder_.clear();
  musicFiles_.clear();
  musicPos_ = 0;
  musicPaused_ = false;
  autoPlay_ = false;
  musicLoop_ = false;
}

void ReferenceMixer::clearBackground() {
  clearMusic();
  wn2_.reset();
  wn2Pos_ = 0;
  wn2Folder_.clear();
  musicOverride_ = -1;
  duckOverride_ = -1;
  wn2Override_ = -1;
}

// Also drops callbacks collected but not yet run, and forgets the last voice end, so a broadcast
// queued next starts without a lead-in.
void ReferenceMixer::clearVoice() {
  current_.reset();
  voicePos_ = 0;
  queue_.clear();
  gapFrames_ = 0;
  voicePaused_ = false;
  doneCallbacks_.clear();
  hasVoiceEnd_ = false;
  voiceIdleFrames_ = 0;
}

void ReferenceMixer::clearPlayback() {
  clearBackground();
  clearVoice();
}

void ReferenceMixer::SetEnabled(bool on) {
  enabled_ = on;
  // Switching on changes nothing else; switching off cancels everything and outdates the numbers
  // handed out before.
  if (!on) {
    playGeneration_++;
    clearPlayback();
  }
}

void ReferenceMixer::StopAll() {
  playGeneration_++;
  clearPlayback();
}

// ---------------------------------------------------------------- voice

void ReferenceMixer::queueItems(std::vector<Item> items) {
  // The first item starts at once if nothing is current. gapFrames_ is left as it is, so a pause
  // still standing from an earlier clip comes first; queueInstant sets its own value afterwards.
  for (auto& item : items) {
    if (!current_) {
      current_ = std::move(item);
      voicePos_ = 0;
    } else {
      queue_.push_back(std::move(item));
    }
  }
}

bv::Error ReferenceMixer::enqueueClip(const std::string& path, bv::Duration gap) {
  // Decoding comes before the gate, so a missing file is reported even while the gate is closed.
  // Each clip gets a sequence of its own.
  auto [clip, err] = decode(path);
  if (err) return err;
  if (bv::Error e = gate()) return e;
  queueItems({itemOf(clip, gap, 0, ++nextSequence_, false)});
  return bv::Error();
}

bv::Error ReferenceMixer::enqueueSequenceForGeneration(const std::vector<std::string>& paths,
                                                       bv::Duration gap, bv::VoicePlace place,
                                                       uint64_t generation, bv::DoneFunc done) {
  // Every clip is decoded before anything is queued, so one bad path leaves the queue unchanged.
  std::vector<bv::ClipRef> clips;
  for (const auto& path : paths) {
    auto [clip, err] = decode(path);
    if (err) return err;
    clips.push_back(clip);
  }
  return enqueueDecodedSequence(clips, gap, place, generation, std::move(done));
}

bv::Error ReferenceMixer::enqueueDecodedSequence(const std::vector<bv::ClipRef>& clips,
                                                 bv::Duration gap, bv::VoicePlace place,
                                                 uint64_t generation, bv::DoneFunc done) {
  if (clips.empty()) return bv::Error::make("audio sequence is empty");
  if (bv::Error e = gate()) return e;
  if (generation != playGeneration_) return bv::Error::make("audio sequence was canceled");
  uint64_t seq = ++nextSequence_;
  std::vector<Item> items;
  for (const auto& clip : clips) {
    items.push_back(itemOf(clip, gap, generation, seq, false));
  }
  // Only the last clip carries the callback, so it stands for the whole sequence having played.
  items.back().done = std::move(done);
  if (place == bv::VoicePlace::kBehind) {
    queueItems(std::move(items));
    return bv::Error();
  }
  // Broadcasts must go before the queue is rebuilt, or they would be carried over behind the new
  // clips.
  discardInstant();
  // With A and B new, X playing and Y queued, the order becomes A, B, X, Y. X starts again from
  // its beginning, as its position is not kept.
  std::deque<Item> order(items.begin(), items.end());
  if (current_) order.push_back(std::move(*current_));
  for (auto& item : queue_) order.push_back(std::move(item));
  queue_ = std::move(order);
  current_ = queue_.front();
  queue_.pop_front();
  voicePos_ = 0;
  gapFrames_ = 0;
  voicePaused_ = false;
  return bv::Error();
}

// Removes the broadcast clips and keeps the order of the rest. It does not start a following clip;
// the caller must choose the new current one. The epoch rises even when there was nothing to
// remove.
void ReferenceMixer::discardInstant() {
  instantEpoch_++;
  if (current_ && current_->instant) {
    current_.reset();
    voicePos_ = 0;
    gapFrames_ = 0;
  }
  std::deque<Item> kept;
  for (auto& item : queue_) {
    if (!item.instant) kept.push_back(std::move(item));
  }
  queue_ = std::move(kept);
}

void ReferenceMixer::queueInstant(const std::vector<bv::ClipRef>& clips, bv::Duration gap,
                                  bv::Duration leadIn) {
  // Neither the gate nor a queue limit is checked here, and an empty list does nothing.
  if (clips.empty()) return;
  uint64_t seq = ++nextSequence_;
  std::vector<Item> items;
  for (const auto& clip : clips) {
    items.push_back(itemOf(clip, gap, playGeneration_, seq, true));
  }
  items.front().startGap = leadIn;
  // The gap only separates the broadcast's own clips, so voice queued behind it is not held up.
  items.back().gap = bv::Duration(0);
  bool wasIdle = !current_;
  queueItems(std::move(items));
  if (wasIdle) {
    // Silence already heard counts towards the lead-in: 1 s is 44100 frames, and after 26460 idle
    // frames 17640 remain. With no voice end on record the broadcast starts at once. When voice is
    // current, nextVoice applies the lead-in instead.
    gapFrames_ = hasVoiceEnd_ ? std::max<int64_t>(0, framesOf(leadIn) - voiceIdleFrames_) : 0;
  }
}

bv::Error ReferenceMixer::StartEmergencyVoice(const std::string& path) {
  auto [clip, err] = decode(path);
  if (err) return err;
  if (bv::Error e = gate()) return e;
  // Decoding and the gate come first, so a failure leaves the current playback running.
  playGeneration_++;
  clearPlayback();
  current_ = itemOf(clip, bv::Duration(0), 0, ++nextSequence_, false);
  voicePos_ = 0;
  return bv::Error();
}

// A toggle: a second call resumes. ResumeVoice only ever clears the pause.
void ReferenceMixer::PauseVoice() {
  voicePaused_ = !voicePaused_;
}

bv::Error ReferenceMixer::ResumeVoice() {
  if (bv::Error e = gate()) return e;
  voicePaused_ = false;
  return bv::Error();
}

void ReferenceMixer::StopCurrentVoice() {
  instantEpoch_++;
  if (current_) {
    // The rest of the playing sequence goes with it; later sequences stay.
    uint64_t s = current_->sequence;
    std::deque<Item> kept;
    for (auto& item : queue_) {
      if (item.sequence != s) kept.push_back(std::move(item));
    }
    queue_ = std::move(kept);
  }
  current_.reset();
  voicePos_ = 0;
  gapFrames_ = 0;
  voicePaused_ = false;
  // current_ is already empty here, so the stopped clip leaves no gap and no callback, but the
  // next sequence still gets its own startGap.
  nextVoice(false);
}

void ReferenceMixer::StopVoiceAll() {
  playGeneration_++;
  clearVoice();
}

bool ReferenceMixer::VoicePlaying() const {
  return voiceActive();
}

bv::VoiceInfoResult ReferenceMixer::VoiceInfo() const {
  return {voiceActive(), voicePaused_, current_ ? current_->track : 0};
}

// ---------------------------------------------------------------- generations

bv::Result<uint64_t> ReferenceMixer::CurrentGeneration() const {
  if (bv::Error e = gate()) return {0, e};
  return {playGeneration_, bv::Error()};
}

bv::Result<uint64_t> ReferenceMixer::StopBackground() {
  if (bv::Error e = gate()) return {0, e};
  // Voice plays on, but clips already queued will no longer report done, as their generation is
  // now old. The new number is returned for the caller's next generation-bound call.
  playGeneration_++;
  clearBackground();
  return {playGeneration_, bv::Error()};
}

bool ReferenceMixer::StopBackgroundForGeneration(uint64_t generation) {
  if (!gateOpen() || generation != playGeneration_) return false;
  playGeneration_++;
  clearBackground();
  return true;
}

bool ReferenceMixer::SetScheduleVolumesForGeneration(uint64_t generation, int64_t musicLevel,
                                                     int64_t duckLevel, int64_t wn2Level) {
  // An outdated caller gets false and changes nothing. The levels are stored unchecked, and a
  // negative one means no override.
  if (!gateOpen() || generation != playGeneration_) return false;
  musicOverride_ = musicLevel;
  duckOverride_ = duckLevel;
  wn2Override_ = wn2Level;
  return true;
}

bool ReferenceMixer::ClearScheduleMixForGeneration(uint64_t generation) {
  if (!enabled_ || generation != playGeneration_) return false;
  musicOverride_ = -1;
  duckOverride_ = -1;
  wn2Override_ = -1;
  return true;
}

bool ReferenceMixer::ArmUpdateIfIdle() {
  // Once armed, further calls return false until DisarmUpdate.
  if (installArmed_ || voiceActive()) return false;
  installArmed_ = true;
  return true;
}

void ReferenceMixer::DisarmUpdate() {
  installArmed_ = false;
}

// ---------------------------------------------------------------- music and WN2

bv::Error ReferenceMixer::playSingleMusicForGeneration(const std::string& path, bv::Repeat repeat,
                                                       uint64_t generation,
                                                       bv::GenerationRule rule) {
  // The current track is replaced only after decoding, the gate and the generation have all
  // passed.
  auto [clip, err] = decode(path);
  if (err) return err;
  if (bv::Error e = gate()) return e;
  if (bv::Error e = generationStep(generation, rule)) return e;
  musicFiles_ = {path};
  musicIndex_ = 0;
  musicPos_ = 0;
  music_ = clip;
  musicPaused_ = false;
  // "/m/Rain/a.mp3" gives "Rain". frame compares this name with the white noise folder to choose
  // the volume.
  musicFolder_ = bv::fs::baseName(bv::fs::dirName(path));
  autoPlay_ = false;
  musicLoop_ = repeat == bv::Repeat::kLoop;
  // Under kKeepCurrent the override stays, so a level set for that generation outlives a change of
  // track.
  if (rule == bv::GenerationRule::kMoveOn) musicOverride_ = -1;
  return bv::Error();
}

bv::Error ReferenceMixer::playFolderForGeneration(const std::string& folder,
                                                  bv::PlaylistOrder order, uint64_t generation,
                                                  bv::GenerationRule rule) {
  auto listed = files_.folders.find(folder);
  // The listing error's text is the file system's; only its start is known.
  if (listed == files_.folders.end()) return bv::Error::make("open " + folder + ": ");
  if (listed->second.empty()) return bv::Error::make("folder contains no supported audio files");
  // The first listed file opens the playlist in random order too; random_ only affects later
  // steps.
  auto [clip, err] = decode(listed->second.front());
  if (err) return err;
  if (bv::Error e = gate()) return e;
  if (bv::Error e = generationStep(generation, rule)) return e;
  musicFiles_ = listed->second;
  musicIndex_ = 0;
  musicPos_ = 0;
  music_ = clip;
  musicPaused_ = false;
  musicFolder_ = bv::fs::baseName(folder);
  autoPlay_ = true;
  musicLoop_ = true;
  random_ = order == bv::PlaylistOrder::kRandom;
  if (rule == bv::GenerationRule::kMoveOn) musicOverride_ = -1;
  return bv::Error();
}

bv::Error ReferenceMixer::playWN2ForGeneration(const std::string& path, const std::string& name,
                                               uint64_t generation, bv::GenerationRule rule) {
  auto [clip, err] = decode(path);
  if (err) return err;
  if (bv::Error e = gate()) return e;
  if (bv::Error e = generationStep(generation, rule)) return e;
  wn2_ = clip;
  wn2Pos_ = 0;
  wn2Folder_ = name;
  return bv::Error();
}

bv::Error ReferenceMixer::Next() {
  if (bv::Error e = gate()) return e;
  if (musicFiles_.empty()) return bv::Error::make("music playlist is empty");
  advanceMusic();
  // The index has moved on even when this fails, so another call tries the file after it.
  if (!music_) return bv::Error::make("next audio file could not be decoded");
  return bv::Error();
}

bv::Error ReferenceMixer::Previous() {
  if (bv::Error e = gate()) return e;
  if (musicFiles_.empty()) return bv::Error::make("music playlist is empty");
  auto n = static_cast<int64_t>(musicFiles_.size());
  // Steps back one place and wraps from the first file to the last, whatever random_ says. If
  // decoding then fails, the old track keeps playing although the index has moved.
  musicIndex_ = musicIndex_ == 0 ? n - 1 : musicIndex_ - 1;
  auto [clip, err] = decode(musicFiles_[static_cast<size_t>(musicIndex_)]);
  if (err) return err;
  music_ = clip;
  musicPos_ = 0;
  return bv::Error();
}

bv::Error ReferenceMixer::Seek(int64_t seconds) {
  if (bv::Error e = gate()) return e;
  if (!music_) return bv::Error::make("no music is playing");
  int64_t position = seconds * kRate;
  // The position just past the end is refused: a clip of 3 s (132300 frames) accepts 0 to 2.
  if (position < 0 || position >= lengthOf(music_)) {
    return bv::Error::make("position is outside current track");
  }
  musicPos_ = position;
  return bv::Error();
}

void ReferenceMixer::PauseMusic() {
  musicPaused_ = !musicPaused_;
}

void ReferenceMixer::StopMusic() {
  playGeneration_++;
  clearMusic();
  musicOverride_ = -1;
  // WN2 itself plays on, back at its normal volume.
  wn2Override_ = -1;
}

void ReferenceMixer::StopWN2() {
  playGeneration_++;
  wn2_.reset();
  wn2Pos_ = 0;
  wn2Folder_.clear();
}

void ReferenceMixer::SetVolumes(int64_t tts, int64_t music, int64_t duck) {
  ttsVolume_ = tts;
  musicVolume_ = music;
  duckVolume_ = duck;
  // Dropping the overrides lets the new levels be heard at once. The WN2 setters leave
  // wn2Override_ standing, so their level waits behind it.
  musicOverride_ = -1;
  duckOverride_ = -1;
}

void ReferenceMixer::SetWNVolume(int64_t level) {
  wnVolume_ = level;
}

void ReferenceMixer::SetWN2Volume(int64_t level) {
  wn2Volume_ = level;
}

void ReferenceMixer::SetWNVolumes(int64_t wn, int64_t wn2) {
  wnVolume_ = wn;
  wn2Volume_ = wn2;
}

bool ReferenceMixer::MusicPlaying() const {
  return music_ && !musicPaused_;
}

bv::MusicInfoResult ReferenceMixer::MusicInfo() const {
  bv::MusicInfoResult r;
  if (music_) {
    r.name = music_->name;
    // Whole seconds, cut off: frame 44099 still reports 0.
    r.positionSeconds = musicPos_ / kRate;
    r.totalSeconds = lengthOf(music_) / kRate;
    r.loaded = true;
  }
  r.paused = musicPaused_;
  r.folder = musicFolder_;
  r.autoPlay = autoPlay_;
  r.random = random_;
  return r;
}

bv::WN2InfoResult ReferenceMixer::WN2Info() const {
  return {wn2_ != nullptr, wn2Folder_};
}

void ReferenceMixer::yieldWN2ToMusic(const std::string& name) {
  // WN2 survives only beside music from a different white noise folder: "whitenoise/rain" stays
  // when "whitenoise/sea" starts, but goes for "whitenoise/rain" or "pop".
  if (wn2_ && inWhiteNoiseFolder(name) && canonicalName(wn2Folder_) != canonicalName(name)) {
    return;
  }
  wn2_.reset();
  wn2Pos_ = 0;
  wn2Folder_.clear();
  wn2Override_ = -1;
}

void ReferenceMixer::yieldMusicToWN2(const std::string& path) {
  if (music_ || !musicFiles_.empty()) {
    bool inRange = musicIndex_ >= 0 && musicIndex_ < static_cast<int64_t>(musicFiles_.size());
    // An index outside the list gives "." in place of a file path.
    std::string playing = inRange ? musicFiles_[static_cast<size_t>(musicIndex_)] : ".";
    auto clean = [](const std::string& p) { return bv::fs::cleanPath(bv::fs::slashPath(p)); };
    // White noise music stays if it is another file than the one WN2 is to play. The same file, in
    // any letter case or slash style, is stopped so that it does not sound twice.
    if (bv::equalFoldAscii(musicFolder_, bv::kWhiteNoiseFolder) &&
        !bv::equalFoldAscii(clean(playing), clean(path))) {
      return;
    }
  }
  clearMusic();
  musicOverride_ = -1;
}

}  // namespace bvtest
