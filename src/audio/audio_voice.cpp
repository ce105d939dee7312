// The engine's voice and instant operations: the gate, the play generation
// and the lock around the voice queue (voice_queue.h) and the admission of
// instant broadcasts (instant_queue.h). Files are decoded before the lock is
// taken.
#include <string_view>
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
  return voice_.queue(items, VoicePlace::kBehind);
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
  if (Error e = voice_.queue(items, place)) return e;
  // A priority sequence cancels the instant broadcasts being prepared, as
  // it has dropped those queued.
  if (place == VoicePlace::kAhead) instant_.cancelPending();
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
  if (Error e = voice_.replaceAll(items)) return e;
  playGeneration_++;
  clearBackgroundLocked();
  return Error();
}

// ---------------------------------------------------------------- pause and stop

void AudioEngine::PauseVoice() {
  std::lock_guard<std::mutex> g(mu_);
  voice_.togglePause();
}

Error AudioEngine::ResumeVoice() {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = gateLocked()) return e;
  voice_.resume();
  return Error();
}

void AudioEngine::StopCurrentVoice() {
  std::lock_guard<std::mutex> g(mu_);
  instant_.cancelPending();
  voice_.stopCurrentSequence();
}

void AudioEngine::StopVoiceAll() {
  std::lock_guard<std::mutex> g(mu_);
  playGeneration_++;
  voice_.clear();
}

bool AudioEngine::VoicePlaying() {
  std::lock_guard<std::mutex> g(mu_);
  return voice_.active();
}

VoiceInfoResult AudioEngine::VoiceInfo() {
  std::lock_guard<std::mutex> g(mu_);
  return voice_.info();
}

// ---------------------------------------------------------------- instant broadcasts

Error AudioEngine::instantAdmitLocked(InstantTicket ticket, const InstantUsage& usage) const {
  if (!gateOpenLocked()) return errInstantInactive();
  return instant_.admit(ticket, playGeneration_, usage);
}

Error AudioEngine::queueInstantLocked(const std::vector<ClipRef>& clips, Duration gap,
                                      Duration leadIn, uint64_t generation) {
  std::vector<VoiceItem> items(clips.size());
  for (size_t i = 0; i < clips.size(); i++) {
    items[i].clip = clips[i];
    items[i].gap = gap;
    items[i].track = trackNumber(clips[i]->name);
    items[i].generation = generation;
  }
  return voice_.queueBlock(items, leadIn);
}

Result<InstantTicket> AudioEngine::instantTicket() {
  std::lock_guard<std::mutex> g(mu_);
  if (!gateOpenLocked()) return errInstantInactive();
  return instant_.ticket(playGeneration_);
}

std::unique_lock<std::mutex> AudioEngine::lockInstantDecode() {
  return std::unique_lock<std::mutex>(instantDecodeMu_);
}

Result<int64_t> AudioEngine::instantBudget(InstantTicket ticket) {
  std::lock_guard<std::mutex> g(mu_);
  InstantUsage usage = InstantQueue::usage(voice_);
  if (Error e = instantAdmitLocked(ticket, usage)) return e;
  return instant_.budget(usage);
}

Error AudioEngine::enqueueInstant(const std::vector<ClipRef>& clips, Duration gap, Duration leadIn,
                                  InstantTicket ticket) {
  // The block is measured before the lock; a fault of its own is reported
  // after the ticket and the job count, which come first.
  auto [jobBytes, shapeErr] = InstantQueue::blockBytes(clips);

  std::lock_guard<std::mutex> g(mu_);
  InstantUsage usage = InstantQueue::usage(voice_);
  if (Error e = instantAdmitLocked(ticket, usage)) return e;
  if (shapeErr) return shapeErr;
  if (Error e = instant_.fits(jobBytes, usage)) return e;
  // The voice layer's own bound holds for instant items as for any other.
  return queueInstantLocked(clips, gap, leadIn, ticket.generation);
}

}  // namespace bv
