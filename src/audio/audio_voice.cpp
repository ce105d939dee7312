// The voice layer: a first-in, first-out queue of clips in sequences, the
// gaps and lead-ins between them, the play generation that cancels scheduled
// work, and the update arming.
#include <algorithm>
#include <utility>

#include "audio/audio.h"
#include "audio/decode.h"
#include "base/strings.h"

namespace bv {

namespace {

const Error& errSequenceEmpty() {
  static const Error err = Error::make("audio sequence is empty");
  return err;
}

int64_t clipBytes(const ClipRef& clip) {
  return clip ? static_cast<int64_t>(clip->samples.size() * sizeof(Frame)) : 0;
}

constexpr auto kItemBytes = static_cast<int64_t>(sizeof(VoiceItem));

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
bool parseDecimal(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

}  // namespace

const Error& errVoiceQueueFull() {
  static const Error err = Error::make("voice queue is full: the queued announcements hold " +
                                       std::to_string(kVoiceQueueMaxBytes >> 20) +
                                       " MiB of decoded audio; try again when some have played");
  return err;
}

int64_t trackNumber(const std::string& name) {
  size_t sep = name.find_last_of("/\\");
  std::string base = name.substr(sep == std::string::npos ? 0 : sep + 1);
  std::string ext;
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) ext = base.substr(dot);
  base = asciiLower(base);
  if (!ext.empty() && hasSuffix(base, ext)) base.resize(base.size() - ext.size());
  if (base.size() < 5 || !hasPrefix(base, "track")) return 0;
  int64_t n = 0;
  if (!parseDecimal(std::string_view(base).substr(5), &n)) return 0;
  return n >= 1 && n <= 100 ? n : 0;
}

// ---------------------------------------------------------------- memory

void AudioEngine::holdVoiceLocked(const VoiceItem& item) {
  voiceBytes_ += kItemBytes;
  if (voiceClipUses_[item.clip.get()]++ == 0) voiceBytes_ += clipBytes(item.clip);
}

void AudioEngine::releaseVoiceLocked(const VoiceItem& item) {
  voiceBytes_ -= kItemBytes;
  auto it = voiceClipUses_.find(item.clip.get());
  if (it == voiceClipUses_.end()) return;
  if (--it->second == 0) {
    voiceBytes_ -= clipBytes(item.clip);
    voiceClipUses_.erase(it);
  }
}

Error AudioEngine::roomForVoiceLocked(const std::vector<VoiceItem>& items, VoiceRoom room) const {
  bool keep = room == VoiceRoom::kBesideHeld;
  int64_t bytes = keep ? voiceBytes_ : 0;
  std::vector<const AudioClip*> added;
  for (const VoiceItem& item : items) {
    bytes += kItemBytes;
    const AudioClip* clip = item.clip.get();
    bool held = keep && voiceClipUses_.count(clip) > 0;
    if (!held && std::find(added.begin(), added.end(), clip) == added.end()) {
      added.push_back(clip);
      bytes += clipBytes(item.clip);
    }
  }
  return bytes > voiceLimit_ ? errVoiceQueueFull() : Error();
}

// ---------------------------------------------------------------- queue steps

void AudioEngine::nextVoiceLocked(bool finished) {
  uint64_t s = voiceCurrent_ ? voiceCurrent_->sequence : 0;
  if (finished && voiceCurrent_ && voiceCurrent_->done &&
      voiceCurrent_->generation == playGeneration_ && enabled_) {
    doneCallbacks_.push_back(std::move(voiceCurrent_->done));
  }
  if (voiceCurrent_ && voiceCurrent_->gap > Duration(0))
    gapFrames_ = durationFrames(voiceCurrent_->gap);
  if (finished && (voiceQueue_.empty() || voiceQueue_.front().sequence != s)) {
    hasVoiceEnd_ = true;
    voiceIdleFrames_ = 0;
  }
  if (voiceCurrent_) releaseVoiceLocked(*voiceCurrent_);
  voiceCurrent_.reset();
  voicePos_ = 0;
  if (voiceQueue_.empty()) return;
  voiceCurrent_.emplace(std::move(voiceQueue_.front()));
  voiceQueue_.pop_front();
  if (voiceCurrent_->sequence != s) {
    gapFrames_ = std::max(gapFrames_, durationFrames(voiceCurrent_->startGap));
  }
}

void AudioEngine::discardInstantLocked() {
  instantEpoch_++;
  if (voiceCurrent_ && voiceCurrent_->instant) {
    releaseVoiceLocked(*voiceCurrent_);
    voiceCurrent_.reset();
    voicePos_ = 0;
    gapFrames_ = 0;
  }
  std::erase_if(voiceQueue_, [this](const VoiceItem& item) {
    if (item.instant) releaseVoiceLocked(item);
    return item.instant;
  });
}

// Behind the voice already current, or current at once when voice is idle;
// gapFrames_ and the pause stay as they are.
void AudioEngine::startOrQueueLocked(std::vector<VoiceItem>& items) {
  for (const VoiceItem& item : items) holdVoiceLocked(item);
  auto it = items.begin();
  if (!voiceCurrent_) {
    voiceCurrent_.emplace(std::move(*it++));
    voicePos_ = 0;
  }
  for (; it != items.end(); ++it) voiceQueue_.push_back(std::move(*it));
}

void AudioEngine::queueInstantLocked(const std::vector<ClipRef>& clips, Duration gap,
                                     Duration leadIn, uint64_t generation) {
  if (clips.empty()) return;
  uint64_t seq = ++nextSequence_;
  std::vector<VoiceItem> items(clips.size());
  for (size_t i = 0; i < clips.size(); i++) {
    items[i].clip = clips[i];
    items[i].gap = gap;
    items[i].track = trackNumber(clips[i]->name);
    items[i].generation = generation;
    items[i].sequence = seq;
    items[i].instant = true;
  }
  items.front().startGap = leadIn;
  items.back().gap = Duration(0);
  bool wasIdle = !voiceCurrent_;
  startOrQueueLocked(items);
  if (wasIdle) {
    gapFrames_ = hasVoiceEnd_ ? std::max<int64_t>(0, durationFrames(leadIn) - voiceIdleFrames_) : 0;
  }
}

// ---------------------------------------------------------------- instant broadcasts

const Error& errInstantInactive() {
  static const Error err = Error::make("instant playback is inactive or was canceled");
  return err;
}

const Error& errInstantQueueFull() {
  static const Error err =
      Error::make("instant queue is full (maximum " + std::to_string(kInstantMaxJobs) + " jobs)");
  return err;
}

AudioEngine::InstantUsage AudioEngine::instantUsageLocked() const {
  std::vector<uint64_t> sequences;
  std::vector<const AudioClip*> seen;
  InstantUsage usage;
  auto count = [&](const VoiceItem& item) {
    if (!item.instant) return;
    if (std::find(sequences.begin(), sequences.end(), item.sequence) == sequences.end()) {
      sequences.push_back(item.sequence);
    }
    if (std::find(seen.begin(), seen.end(), item.clip.get()) == seen.end()) {
      seen.push_back(item.clip.get());
      usage.bytes += clipBytes(item.clip);
    }
  };
  if (voiceCurrent_) count(*voiceCurrent_);
  for (const VoiceItem& item : voiceQueue_) count(item);
  usage.jobs = static_cast<int64_t>(sequences.size());
  return usage;
}

Error AudioEngine::instantAdmitLocked(InstantTicket ticket, const InstantUsage& usage) const {
  if (!gateOpenLocked() || ticket.generation != playGeneration_ || ticket.epoch != instantEpoch_) {
    return errInstantInactive();
  }
  if (usage.jobs >= kInstantMaxJobs) return errInstantQueueFull();
  return Error();
}

Result<InstantTicket> AudioEngine::instantTicket() {
  std::lock_guard<std::mutex> g(mu_);
  if (!gateOpenLocked()) return errInstantInactive();
  return InstantTicket{playGeneration_, instantEpoch_};
}

std::unique_lock<std::mutex> AudioEngine::lockInstantDecode() {
  return std::unique_lock<std::mutex>(instantDecodeMu_);
}

Result<int64_t> AudioEngine::instantBudget(InstantTicket ticket) {
  std::lock_guard<std::mutex> g(mu_);
  InstantUsage usage = instantUsageLocked();
  if (Error e = instantAdmitLocked(ticket, usage)) return e;
  int64_t budget = std::min(instantQueueLimit_ - usage.bytes, instantJobLimit_);
  if (budget < static_cast<int64_t>(sizeof(Frame))) return errInstantTooLarge();
  return budget;
}

Error AudioEngine::enqueueInstant(const std::vector<ClipRef>& clips, Duration gap, Duration leadIn,
                                  InstantTicket ticket) {
  // The block is measured before the lock; a fault of its own is reported
  // after the ticket and the job count, which come first.
  Error shapeErr;
  int64_t jobBytes = 0;
  std::vector<const AudioClip*> distinct;
  std::vector<VoiceItem> probe(clips.size());
  if (clips.empty()) shapeErr = Error::make("instant sequence is empty");
  for (size_t i = 0; i < clips.size() && !shapeErr; i++) {
    if (!clips[i] || clips[i]->samples.empty()) {
      shapeErr = Error::make("instant clip is empty");
      break;
    }
    if (std::find(distinct.begin(), distinct.end(), clips[i].get()) == distinct.end()) {
      distinct.push_back(clips[i].get());
      jobBytes += clipBytes(clips[i]);
    }
    probe[i].clip = clips[i];
  }

  std::lock_guard<std::mutex> g(mu_);
  InstantUsage usage = instantUsageLocked();
  if (Error e = instantAdmitLocked(ticket, usage)) return e;
  if (shapeErr) return shapeErr;
  if (jobBytes > instantJobLimit_ || usage.bytes + jobBytes > instantQueueLimit_) {
    return errInstantTooLarge();
  }
  // The voice layer's own bound holds for instant items as for any other.
  if (Error e = roomForVoiceLocked(probe, VoiceRoom::kBesideHeld)) return e;
  queueInstantLocked(clips, gap, leadIn, ticket.generation);
  return Error();
}

// ---------------------------------------------------------------- enqueueing

Error AudioEngine::enqueueClip(const std::string& path, Duration gap) {
  auto [clip, err] = voiceClips_.get(path);
  if (err) return err;
  std::vector<VoiceItem> items(1);
  items[0].clip = clip;
  items[0].gap = gap;
  items[0].track = trackNumber(clip->name);
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return e;
  if (Error e = roomForVoiceLocked(items, VoiceRoom::kBesideHeld)) return e;
  items[0].sequence = ++nextSequence_;
  startOrQueueLocked(items);
  return Error();
}

Error AudioEngine::enqueueSequenceForGeneration(const std::vector<std::string>& paths, Duration gap,
                                                VoicePlace place, uint64_t generation,
                                                DoneFunc done) {
  std::vector<ClipRef> clips;
  clips.reserve(paths.size());
  for (const auto& path : paths) {
    auto [clip, err] = voiceClips_.get(path);
    if (err) return err;
    clips.push_back(std::move(clip));
  }
  if (clips.empty()) return errSequenceEmpty();
  return enqueueDecodedSequence(clips, gap, place, generation, std::move(done));
}

Error AudioEngine::enqueueDecodedSequence(const std::vector<ClipRef>& clips, Duration gap,
                                          VoicePlace place, uint64_t generation, DoneFunc done) {
  if (clips.empty()) return errSequenceEmpty();
  // The items are built before the lock is taken; only their sequence
  // number waits for it.
  std::vector<VoiceItem> items(clips.size());
  for (size_t i = 0; i < clips.size(); i++) {
    items[i].clip = clips[i];
    items[i].gap = gap;
    items[i].track = clips[i] ? trackNumber(clips[i]->name) : 0;
    items[i].generation = generation;
  }
  items.back().done = std::move(done);

  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return e;
  if (generation != playGeneration_) return Error::make("audio sequence was canceled");
  if (Error e = roomForVoiceLocked(items, VoiceRoom::kBesideHeld)) return e;
  uint64_t seq = ++nextSequence_;
  for (auto& item : items) item.sequence = seq;
  if (place == VoicePlace::kBehind) {
    startOrQueueLocked(items);
    return Error();
  }
  discardInstantLocked();
  for (const VoiceItem& item : items) holdVoiceLocked(item);
  // The priority items first, then the interrupted item from its start,
  // then the rest of the queue.
  if (voiceCurrent_) voiceQueue_.push_front(std::move(*voiceCurrent_));
  for (auto it = items.rbegin(); it != items.rend(); ++it) voiceQueue_.push_front(std::move(*it));
  voiceCurrent_.emplace(std::move(voiceQueue_.front()));
  voiceQueue_.pop_front();
  voicePos_ = 0;
  gapFrames_ = 0;
  voicePaused_ = false;
  return Error();
}

Error AudioEngine::StartEmergencyVoice(const std::string& path) {
  auto [clip, err] = voiceClips_.get(path);
  if (err) return err;
  std::vector<VoiceItem> items(1);
  items[0].clip = clip;
  items[0].track = trackNumber(clip->name);
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return e;
  // The emergency clip replaces all voice: only its own size counts.
  if (Error e = roomForVoiceLocked(items, VoiceRoom::kInsteadOfHeld)) return e;
  playGeneration_++;
  clearPlaybackLocked();
  items[0].sequence = ++nextSequence_;
  holdVoiceLocked(items[0]);
  voiceCurrent_.emplace(std::move(items[0]));
  voicePos_ = 0;
  return Error();
}

// ---------------------------------------------------------------- pause and stop

void AudioEngine::PauseVoice() {
  std::lock_guard<std::mutex> g(mu_);
  voicePaused_ = !voicePaused_;
}

Error AudioEngine::ResumeVoice() {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return e;
  voicePaused_ = false;
  return Error();
}

void AudioEngine::StopCurrentVoice() {
  std::lock_guard<std::mutex> g(mu_);
  instantEpoch_++;
  if (voiceCurrent_) {
    uint64_t s = voiceCurrent_->sequence;
    std::erase_if(voiceQueue_, [this, s](const VoiceItem& item) {
      if (item.sequence == s) releaseVoiceLocked(item);
      return item.sequence == s;
    });
    releaseVoiceLocked(*voiceCurrent_);
  }
  voiceCurrent_.reset();
  voicePos_ = 0;
  gapFrames_ = 0;
  voicePaused_ = false;
  nextVoiceLocked(false);
}

void AudioEngine::StopVoiceAll() {
  std::lock_guard<std::mutex> g(mu_);
  playGeneration_++;
  clearVoiceLocked();
}

bool AudioEngine::VoicePlaying() {
  std::lock_guard<std::mutex> g(mu_);
  return voiceCurrent_ || !voiceQueue_.empty();
}

VoiceInfoResult AudioEngine::VoiceInfo() {
  std::lock_guard<std::mutex> g(mu_);
  return {voiceCurrent_ || !voiceQueue_.empty(), voicePaused_,
          voiceCurrent_ ? voiceCurrent_->track : 0};
}

// ---------------------------------------------------------------- generations

Result<uint64_t> AudioEngine::CurrentGeneration() {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return {0, e};
  return {playGeneration_, Error()};
}

Result<uint64_t> AudioEngine::StopBackground() {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return {0, e};
  playGeneration_++;
  clearBackgroundLocked();
  return {playGeneration_, Error()};
}

bool AudioEngine::StopBackgroundForGeneration(uint64_t generation) {
  std::lock_guard<std::mutex> g(mu_);
  if (!gateOpenLocked() || generation != playGeneration_) return false;
  playGeneration_++;
  clearBackgroundLocked();
  return true;
}

bool AudioEngine::SetScheduleVolumesForGeneration(uint64_t generation, int64_t musicLevel,
                                                  int64_t duckLevel, int64_t wn2Level) {
  std::lock_guard<std::mutex> g(mu_);
  if (!gateOpenLocked() || generation != playGeneration_) return false;
  musicOverride_ = musicLevel;
  duckOverride_ = duckLevel;
  wn2Override_ = wn2Level;
  return true;
}

bool AudioEngine::ClearScheduleMixForGeneration(uint64_t generation) {
  std::lock_guard<std::mutex> g(mu_);
  if (!enabled_ || generation != playGeneration_) return false;
  musicOverride_ = -1;
  duckOverride_ = -1;
  wn2Override_ = -1;
  return true;
}

// ---------------------------------------------------------------- update arming

bool AudioEngine::ArmUpdateIfIdle() {
  std::lock_guard<std::mutex> g(mu_);
  if (installArmed_ || voiceCurrent_ || !voiceQueue_.empty()) return false;
  installArmed_ = true;
  return true;
}

void AudioEngine::DisarmUpdate() {
  std::lock_guard<std::mutex> g(mu_);
  installArmed_ = false;
}

}  // namespace bv
