/*
 * Carries the shop's playback operations to the one audio engine and adds what the engine does not
 * do itself: opening the output, disarming the background stop timer, and turning results into
 * errors and status objects. The settings call in with volumes and the active state, the status
 * board asks for reports, and both are attached for as long as the object lives. An operation that
 * ends or replaces everything disarms the timer before it goes to the engine.
 */
#include "playback/playback.h"

#include <utility>

#include "audio/audio.h"
#include "audio/decode.h"
#include "base/log.h"

namespace bv {

namespace {

// errInstantInactive() with the reason after it.
Error instantInactive(const Error& reason) {
  // The cause is attached beside the joined text, so refusalOf still recognises the error by
  // identity and not by its message.
  return Error::withCauses(errInstantInactive().message() + ": " + reason.message(),
                           {errInstantInactive()});
}

}  // namespace

Refusal refusalOf(const Error& err) {
  if (is(err, errInstantQueueFull())) return Refusal::kInstantQueueFull;
  if (is(err, errInstantTooLarge())) return Refusal::kInstantTooLarge;
  if (is(err, errInstantInactive())) return Refusal::kInstantInactive;
  if (is(err, errVoiceQueueFull())) return Refusal::kVoiceQueueFull;
  return Refusal::kOther;
}

// ---------------------------------------------------------------- construction

Playback::Playback(Settings& settings, StatusBoard& board, Clock& clock, AudioSink sink)
    : settings_(settings),
      board_(board),
      clock_(clock),
      audio_(newAudioEngineWithSink()),
      music_(*audio_, clock),
      sink_(std::move(sink)) {
  // Attaching comes last, when every member is built, because the settings may call back into the
  // engine and the sink from here on.
  board_.attachPlayers(this);
  settings_.attachPlayback(this);
}

Playback::~Playback() {
  // Detached before anything is torn down, so that neither the settings nor the board reaches a
  // playback that is ending.
  settings_.attachPlayback(nullptr);
  board_.attachPlayers(nullptr);
  // A worker may still arm the stop timer: the workers end first.
  workers_.close();
  cancelBackgroundStop();
}

// ---------------------------------------------------------------- the settings in force

void Playback::volumesChanged(int64_t tts, int64_t music, int64_t duck) {
  audio_->SetVolumes(tts, music, duck);
}

void Playback::noiseVolumeChanged(NoiseLayer layer, int64_t level) {
  if (layer == NoiseLayer::kWN2) {
    audio_->SetWN2Volume(level);
  } else {
    audio_->SetWNVolume(level);
  }
}

Error Playback::openOutput() {
  std::lock_guard<std::mutex> start(outputMu_);
  // A second call, or a playback without a sink, succeeds without doing anything. After a failure
  // outputOpen_ stays false, so the next call tries the sink again.
  if (outputOpen_ || !sink_) return Error();
  auto [close, err] = sink_(*audio_);
  if (err) {
    Error wrapped = wrap("audio output initialization", err);
    board_.setError(wrapped);
    return wrapped;
  }
  audio_->setSinkClose(std::move(close));
  outputOpen_ = true;
  return Error();
}

void Playback::activeChanged(bool active) {
  audio_->SetEnabled(active);
  if (!active) cancelBackgroundStop();
}

PlayerReport Playback::playerReport(const Config& cfg) {
  PlayerReport r;
  r.sdState = music_.sdStatus(cfg);
  r.wn2 = music_.wn2Status();
  r.music = audio_->MusicPlaying();
  r.voice = audio_->VoicePlaying();
  return r;
}

// ---------------------------------------------------------------- announcements

Error Playback::playAnnouncement(const std::string& path) {
  return audio_->enqueueClip(path, Duration(0));
}

Error Playback::startEmergency(const std::string& path) {
  cancelBackgroundStop();
  return audio_->StartEmergencyVoice(path);
}

void Playback::stopCurrentAnnouncement() {
  audio_->StopCurrentVoice();
}

void Playback::stopAnnouncements() {
  audio_->StopVoiceAll();
}

void Playback::pauseAnnouncements() {
  audio_->PauseVoice();
}

Error Playback::resumeAnnouncements() {
  return audio_->ResumeVoice();
}

bool Playback::voiceBusy() {
  return audio_->VoicePlaying();
}

json::Value Playback::announcementStatus() {
  VoiceInfoResult info = audio_->VoiceInfo();
  json::Object o;
  o["playing"] = json::Value::boolean(info.active && !info.paused);
  o["paused"] = json::Value::boolean(info.paused);
  o["track"] = json::Value::integer(info.track);
  o["updated_at"] = json::Value::integer(unixMillis(clock_.now()));
  return json::Value::object(std::move(o));
}

Error Playback::broadcastInstant(const InstantDecode& decode) {
  auto [ticket, ticketErr] = audio_->instantTicket();
  // The ticket's only refusal is the inactive error itself: said once.
  if (ticketErr)
    return is(ticketErr, errInstantInactive()) ? ticketErr : instantInactive(ticketErr);

  // Held until the return, so the next broadcast's budget is worked out only after this one has
  // been queued or dropped.
  auto decoding = audio_->lockInstantDecode();
  auto [budget, budgetErr] = audio_->instantBudget(ticket);
  if (budgetErr) return budgetErr;
  auto [block, err] = decode(budget);
  if (err) return err;
  // Decoding takes time and the agent may have been switched off meanwhile, so the state is read
  // again before queueing. Taking the settings lock under the decode lock follows the order given
  // in the header.
  if (Error inactive = settings_.requireActive()) return instantInactive(inactive);
  return audio_->enqueueInstant(block.clips, block.gap, block.leadIn, ticket);
}

// ---------------------------------------------------------------- everything

void Playback::stopAll() {
  cancelBackgroundStop();
  audio_->StopAll();
}

Error Playback::close() {
  return audio_->Close();
}

// ---------------------------------------------------------------- update hold

bool Playback::armUpdate() {
  return audio_->ArmUpdateIfIdle();
}

// The result must be kept and handed to disarmUpdate: PauseMusic is a toggle, so resuming music
// that was never held would pause it instead.
bool Playback::holdMusicForUpdate() {
  if (!audio_->MusicPlaying()) return false;
  audio_->PauseMusic();
  return true;
}

void Playback::disarmUpdate(bool resumeMusic) {
  audio_->DisarmUpdate();
  if (resumeMusic) audio_->PauseMusic();  // the toggle resumes it
}

}  // namespace bv
