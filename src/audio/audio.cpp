#include "audio/audio.h"

#include <cstring>

namespace bv {

std::shared_ptr<AudioEngine> newAudioEngineWithSink() {
  return std::make_shared<AudioEngine>();
}

Result<size_t> AudioEngine::Read(uint8_t* buf, size_t len) {
  size_t n = len - len % 4;
  std::memset(buf, 0, n);
  return {n, Error()};
}

void AudioEngine::SetEnabled(bool on) {
  std::lock_guard<std::mutex> g(mu);
  enabled_ = on;
}

void AudioEngine::SetVolumes(int64_t tts, int64_t music, int64_t duck) {
  std::lock_guard<std::mutex> g(mu);
  ttsVolume = tts;
  musicVolume = music;
  duckVolume = duck;
}

void AudioEngine::SetWNVolumes(int64_t wn, int64_t wn2) {
  std::lock_guard<std::mutex> g(mu);
  wnVolume = wn;
  wn2Volume = wn2;
}

void AudioEngine::SetWNVolume(int64_t level) {
  std::lock_guard<std::mutex> g(mu);
  wnVolume = level;
}

void AudioEngine::SetWN2Volume(int64_t level) {
  std::lock_guard<std::mutex> g(mu);
  wn2Volume = level;
}

bool AudioEngine::MusicPlaying() {
  return false;
}
bool AudioEngine::VoicePlaying() {
  return false;
}
MusicInfoResult AudioEngine::MusicInfo() {
  return {};
}
WN2InfoResult AudioEngine::WN2Info() {
  return {};
}

bool AudioEngine::ArmUpdateIfIdle() {
  std::lock_guard<std::mutex> g(mu);
  if (installArmed) return false;
  installArmed = true;
  return true;
}

void AudioEngine::DisarmUpdate() {
  std::lock_guard<std::mutex> g(mu);
  installArmed = false;
}

void AudioEngine::StopAll() {}

Error AudioEngine::Close() {
  StopAll();
  AudioCloseFunc close;
  {
    std::lock_guard<std::mutex> g(mu);
    close = sinkClose;
  }
  return close();
}

void AudioEngine::setSinkClose(AudioCloseFunc close) {
  std::lock_guard<std::mutex> g(mu);
  sinkClose = std::move(close);
}

AudioEngine::Volumes AudioEngine::volumes() {
  std::lock_guard<std::mutex> g(mu);
  return {ttsVolume, musicVolume, duckVolume, wnVolume, wn2Volume};
}

bool AudioEngine::enabled() {
  std::lock_guard<std::mutex> g(mu);
  return enabled_;
}

Result<AudioCloseFunc> newOutputSink(AudioReader&) {
  // No device output yet: the engine is pulled by nothing.
  return {[] { return Error(); }, Error()};
}

}  // namespace bv
