// The music player and WN2: playlists, stepping, seeking, generations and the
// mutual yield of the two layers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "engine_support.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;
using bv::floatToPCM16;

// A media folder on disk whose files the clip table decodes: each file is a
// 2-frame clip named after it.
struct Playlist {
  // Declared first and therefore destroyed last, the directory and its files stay on disk as long
  // as the rest of the playlist object.
  TempDir dir;
  std::string folder;
  Playlist(EngineRig& e, const std::string& name, const std::vector<std::string>& files,
           const std::vector<std::string>& undecodable = {}) {
    folder = dir.file(name);
    bv::fs::mkdirAll(folder);
    for (const auto& f : files) {
      writeAll(bv::fs::joinPath(folder, f), "x");
      // A file listed as undecodable is written to disk but gets no clip. The folder scan
      // therefore lists it, and the failure comes only when the engine asks for its audio.
      if (std::find(undecodable.begin(), undecodable.end(), f) == undecodable.end()) {
        e.table.add(bv::fs::joinPath(folder, f), constClip(f, 2, 0.5));
      }
    }
  }
  std::string path(const std::string& f) const { return bv::fs::joinPath(folder, f); }
};

TEST(AudioMusic, FolderPlaylistIsInByteOrderAndGoesOnAtTheEnd) {
  EngineRig e;
  // Upper case sorts before lower case, and track10 before track2 because the byte 1 is less than
  // 2. The extension counts in either case, while the text file and the folder named x.mp3 are
  // left out.
  Playlist p(e, "Music", {"b.mp3", "A.wav", "a.mp3", "notes.txt", "track2.mp3", "track10.MP3"});
  bv::fs::mkdirAll(p.path("x.mp3"));  // a folder, not a file
  ASSERT_FALSE(
      e->playFolderForGeneration(p.folder, PlaylistOrder::kByName, 0, GenerationRule::kMoveOn));

  auto info = e->MusicInfo();
  EXPECT_EQ(info.name, "A.wav");
  EXPECT_EQ(info.folder, "Music");
  EXPECT_TRUE(info.autoPlay);
  EXPECT_FALSE(info.random);

  // Each track is two frames; the end of one starts the next.
  pull(*e, 2 * 5 + 1);
  EXPECT_EQ(e.table.callNames(), (std::vector<std::string>{"A.wav", "a.mp3", "b.mp3", "track10.MP3",
                                                           "track2.mp3", "A.wav"}));
  e.table.clearCalls();
  ASSERT_FALSE(e->Next());
  EXPECT_EQ(e->MusicInfo().name, "a.mp3");
}

TEST(AudioMusic, FolderWithoutAudioOrMissingLeavesTheMusicPlaying) {
  EngineRig e;
  e.table.add("/m/song.wav", constClip("song.wav", 100, 0.5));
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/song.wav", Repeat::kLoop, 0, GenerationRule::kMoveOn));
  uint64_t gen = e->counters().playGeneration;

  // None of these qualifies: two have other extensions, and the last is only the word wav without
  // a dot.
  Playlist p(e, "Other", {"clip.mp4", "sound.ogg", "wav"});
  EXPECT_EQ(e->playFolderForGeneration(p.folder, PlaylistOrder::kByName, 0, GenerationRule::kMoveOn)
                .message(),
            "folder contains no supported audio files");
  auto missing = e->playFolderForGeneration(p.path("nothing"), PlaylistOrder::kByName, 0,
                                            GenerationRule::kMoveOn);
  EXPECT_TRUE(bv::is(missing, bv::errNotExist())) << missing.message();
  // Finding the text at position 0 is a test for the start of the message. The reason after the
  // colon is left open.
  EXPECT_EQ(missing.message().rfind("open " + p.path("nothing") + ": ", 0), 0u);

  EXPECT_EQ(e->MusicInfo().name, "song.wav");
  // The folder is examined before anything is changed, so a refused play neither stops the song
  // nor moves the generation on.
  EXPECT_EQ(e->counters().playGeneration, gen);
}

TEST(AudioMusic, PreviousAndNextWrapAround) {
  for (bool random : {false, true}) {
    SCOPED_TRACE(random);
    EngineRig e;
    Playlist p(e, "Music", {"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"});
    ASSERT_FALSE(e->playFolderForGeneration(
        p.folder, random ? PlaylistOrder::kRandom : PlaylistOrder::kByName, 0,
        GenerationRule::kMoveOn));
    // Stepping back from index 0 goes to index 4 and then to 3. The random order applies to steps
    // forward only; Previous goes through the list in order in both modes.
    ASSERT_FALSE(e->Previous());
    EXPECT_EQ(e->counters().musicIndex, 4);
    EXPECT_EQ(e->MusicInfo().name, "e.mp3");
    ASSERT_FALSE(e->Previous());
    EXPECT_EQ(e->MusicInfo().name, "d.mp3");
  }
  EngineRig e;
  Playlist p(e, "Music", {"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"});
  ASSERT_FALSE(
      e->playFolderForGeneration(p.folder, PlaylistOrder::kByName, 0, GenerationRule::kMoveOn));
  // The two steps cross the end of the list in both directions, from 0 to 4 and back to 0.
  ASSERT_FALSE(e->Previous());
  ASSERT_FALSE(e->Next());
  EXPECT_EQ(e->counters().musicIndex, 0);
  EXPECT_EQ(e->MusicInfo().name, "a.mp3");
}

TEST(AudioMusic, FailedDecodingWhileStepping) {
  EngineRig e;
  Playlist p(e, "Music", {"a.mp3", "b.mp3", "c.mp3"}, {"b.mp3", "c.mp3"});
  ASSERT_FALSE(
      e->playFolderForGeneration(p.folder, PlaylistOrder::kByName, 0, GenerationRule::kMoveOn));

  // Previous: the error as the decoder gave it; the index has moved but the
  // loaded track plays on.
  auto prev = e->Previous();
  // Previous passes on the decoder's own error and keeps the loaded clip, whereas Next below
  // reports a general message and drops it.
  EXPECT_EQ(prev.message(), "open " + p.path("c.mp3") + ": no such file or directory");
  EXPECT_EQ(e->counters().musicIndex, 2);
  EXPECT_EQ(e->MusicInfo().name, "a.mp3");

  // Next: wraps to a.mp3, which decodes.
  ASSERT_FALSE(e->Next());
  EXPECT_EQ(e->MusicInfo().name, "a.mp3");
  // Next again: b.mp3 fails and the music layer falls silent, playlist kept.
  EXPECT_EQ(e->Next().message(), "next audio file could not be decoded");
  EXPECT_FALSE(e->MusicInfo().loaded);
  // Pulling silence does not try further tracks. The index stays at 1, so the following Next
  // attempts c.mp3 at index 2; had the pull stepped on, that Next would have reached a.mp3 and
  // succeeded.
  EXPECT_EQ(runOf(pull(*e, 10), 0, mono(0)), 10u);
  EXPECT_EQ(e->MusicInfo().folder, "Music");
  EXPECT_EQ(e->Next().message(), "next audio file could not be decoded");  // c.mp3
  ASSERT_FALSE(e->Next());
  EXPECT_EQ(e->MusicInfo().name, "a.mp3");

  // At the end of a track a failed decoding silences the layer quietly.
  pull(*e, 3);
  EXPECT_FALSE(e->MusicInfo().loaded);
  EXPECT_EQ(e->counters().musicIndex, 1);
}

TEST(AudioMusic, SeekStaysInsideTheTrack) {
  EngineRig e;
  EXPECT_EQ(e->Seek(0).message(), "no music is playing");
  e.table.add("/m/long.wav", constClip("long.wav", 110250, 0.5));  // 2.5 s
  e.table.add("/m/two.wav", constClip("two.wav", 88200, 0.5));     // 2 s
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/long.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn));
  pull(*e, 1000);
  ASSERT_FALSE(e->Seek(0));
  EXPECT_EQ(e->counters().musicPos, 0);
  // Second 2 is frame 88200, which lies inside the 110250 frames of this clip. Both times are cut
  // to whole seconds, so the total of 2.5 s is also reported as 2.
  ASSERT_FALSE(e->Seek(2));
  EXPECT_EQ(e->counters().musicPos, 88200);
  auto info = e->MusicInfo();
  EXPECT_EQ(info.positionSeconds, 2);
  EXPECT_EQ(info.totalSeconds, 2);
  // The largest and smallest integers must be refused before they are multiplied by the sample
  // rate, since that product would overflow and might land inside the track.
  for (int64_t s : {int64_t{3}, int64_t{-1}, INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(e->Seek(s).message(), "position is outside current track") << s;
  }
  EXPECT_EQ(e->counters().musicPos, 88200);

  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/two.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn));
  ASSERT_FALSE(e->Seek(1));
  // The clip has exactly 88200 frames, so second 2 is one past its last frame, 88199, and is
  // refused.
  EXPECT_EQ(e->Seek(2).message(), "position is outside current track");
}

TEST(AudioMusic, PauseMusicTogglesEvenWithoutMusic) {
  EngineRig e;
  e.table.add("/m/a.wav", constClip("a.wav", 100, 0.5));
  e->PauseMusic();
  EXPECT_TRUE(e->MusicInfo().paused);
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kOnce, 0, GenerationRule::kMoveOn));
  // Pausing with nothing loaded had set the flag, and starting a track clears it. Otherwise the
  // new music would begin silent.
  EXPECT_FALSE(e->MusicInfo().paused);
  EXPECT_TRUE(e->MusicPlaying());
  e->PauseMusic();
  EXPECT_FALSE(e->MusicPlaying());
  EXPECT_EQ(runOf(pull(*e, 10), 0, mono(0)), 10u);
  e->PauseMusic();
  EXPECT_EQ(runOf(pull(*e, 10), 0, mono(11468)), 10u);
}

TEST(AudioMusic, RandomStepComesFromTheClock) {
  struct Case {
    int64_t nanos;
    int64_t index;
  } cases[] = {{0, 1}, {1, 2}, {2, 0}, {999'999'998, 0}, {500'000'001, 1}};
  // From index 0 the table fits (1 + nanos) mod 3. For 999'999'998 the remainder is 2, which leads
  // back to index 0, so a random step may choose the same track again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    bvtest::FakeClock clock(bv::TimePoint(std::chrono::seconds(1'700'000'000)) +
                            std::chrono::nanoseconds(c.nanos));
    EngineRig e(clock);
    Playlist p(e, "Music", {"a.mp3", "b.mp3", "c.mp3"});
    ASSERT_FALSE(
        e->playFolderForGeneration(p.folder, PlaylistOrder::kRandom, 0, GenerationRule::kMoveOn));
    EXPECT_EQ(e->MusicInfo().name, "a.mp3");  // random steps start after the first track
    // The first two frames belong to a.mp3 and the third triggers the random step. The last
    // decoder call is then compared with the index, so the two cannot drift apart.
    pull(*e, 3);
    EXPECT_EQ(e->counters().musicIndex, c.index);
    EXPECT_EQ(e.table.callNames().back(),
              std::string(1, static_cast<char>('a' + c.index)) + ".mp3");
  }
}

TEST(AudioMusic, ScheduledPlaysKeepTheGenerationAndTheOverride) {
  EngineRig e;
  e.table.add("/m/a.wav", constClip("a.wav", 100, 0.5));
  auto [gen, err] = e->CurrentGeneration();
  ASSERT_FALSE(err);
  // The values are for music, ducking and WN2 in that order. They differ so that the checks below
  // can tell which override a call has dropped.
  ASSERT_TRUE(e->SetScheduleVolumesForGeneration(gen, 30, 40, 50));

  ASSERT_FALSE(e->playSingleMusicForGeneration("/m/a.wav", Repeat::kLoop, gen,
                                               GenerationRule::kKeepCurrent));
  auto c = e->counters();
  EXPECT_EQ(c.playGeneration, gen);
  EXPECT_EQ(c.musicOverride, 30);

  // With kKeepCurrent the number passed in has to be the current generation. gen + 7 is not, so
  // the play is refused before it changes anything.
  EXPECT_EQ(e->playSingleMusicForGeneration("/m/a.wav", Repeat::kLoop, gen + 7,
                                            GenerationRule::kKeepCurrent)
                .message(),
            "scheduled background was canceled");
  EXPECT_EQ(
      e->playWN2ForGeneration("/m/a.wav", "a.wav", gen + 7, GenerationRule::kKeepCurrent).message(),
      "scheduled background was canceled");
  EXPECT_FALSE(e->WN2Info().playing);

  // A handler's play moves the generation on and drops the music override
  // only; SetVolumes drops the music and duck overrides.
  ASSERT_FALSE(
      e->playSingleMusicForGeneration("/m/a.wav", Repeat::kLoop, 12345, GenerationRule::kMoveOn));
  c = e->counters();
  // The 12345 passed above has no effect: with kMoveOn the engine ignores the argument and counts
  // on from its own generation.
  EXPECT_EQ(c.playGeneration, gen + 1);
  EXPECT_EQ(c.musicOverride, -1);
  EXPECT_EQ(c.duckOverride, 40);
  EXPECT_EQ(c.wn2Override, 50);
  e->SetVolumes(80, 70, 128);
  c = e->counters();
  EXPECT_EQ(c.duckOverride, -1);
  EXPECT_EQ(c.wn2Override, 50);

  e->StopMusic();
  c = e->counters();
  EXPECT_EQ(c.playGeneration, gen + 2);
  // The WN2 override outlived both the play and SetVolumes; StopMusic is the call that clears it,
  // and it also moves the generation on a second time.
  EXPECT_EQ(c.wn2Override, -1);
  EXPECT_FALSE(e->MusicInfo().loaded);
}

TEST(AudioMusic, WN2YieldsToMusicUnlessBothAreDifferentWhiteNoise) {
  struct Case {
    const char* musicName;
    bool wn2PlaysOn;
  } cases[] = {
      {"Music/song.mp3", false},
      {"WhiteNoise/wind.wav", true},
      {"whitenoise\\rain.wav", false},
      {" /WhiteNoise/Wind.wav/ ", true},
      {"WhiteNoise", true},
      {"", false},
      {"WhiteNoiseX/wind.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.musicName);
    EngineRig e;
    e.table.add("/media/WhiteNoise/rain.wav", constClip("rain.wav", 100, 0.5));
    ASSERT_FALSE(e->playWN2ForGeneration("/media/WhiteNoise/rain.wav", "WhiteNoise/rain.wav", 0,
                                         GenerationRule::kMoveOn));
    auto [gen, err] = e->CurrentGeneration();
    ASSERT_FALSE(err);
    ASSERT_TRUE(e->SetScheduleVolumesForGeneration(gen, -1, -1, 30));
    e->yieldWN2ToMusic(c.musicName);
    auto info = e->WN2Info();
    EXPECT_EQ(info.playing, c.wn2PlaysOn);
    EXPECT_EQ(info.folder, c.wn2PlaysOn ? "WhiteNoise/rain.wav" : "");
    EXPECT_EQ(e->counters().wn2Override, c.wn2PlaysOn ? 30 : -1);
    // Yielding leaves the generation alone, so a scheduled play that made WN2 yield can go on with
    // the number it holds.
    EXPECT_EQ(e->counters().playGeneration, gen);
  }
}

TEST(AudioMusic, MusicYieldsToWN2UnlessBothAreDifferentWhiteNoise) {
  struct Case {
    const char* folder;
    const char* wn2File;
    bool musicPlaysOn;
  } cases[] = {
      {"WhiteNoise", "rain.wav", true},  {"whitenoise", "rain.wav", true},
      {"WhiteNoise", "wind.wav", false}, {"WhiteNoise", "./x/../WIND.WAV", false},
      {"Music", "rain.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.wn2File);
    EngineRig e;
    Playlist p(e, c.folder, {"wind.wav"});
    ASSERT_FALSE(
        e->playFolderForGeneration(p.folder, PlaylistOrder::kByName, 0, GenerationRule::kMoveOn));
    auto [gen, err] = e->CurrentGeneration();
    ASSERT_FALSE(err);
    ASSERT_TRUE(e->SetScheduleVolumesForGeneration(gen, 20, -1, 30));
    e->yieldMusicToWN2(bv::fs::joinPath(p.folder, c.wn2File));
    auto info = e->MusicInfo();
    EXPECT_EQ(info.loaded, c.musicPlaysOn);
    EXPECT_EQ(info.autoPlay, c.musicPlaysOn);
    auto counters = e->counters();
    EXPECT_EQ(counters.musicOverride, c.musicPlaysOn ? 20 : -1);
    // Only the override of the layer that yields is dropped: the music's 20 becomes -1, while the
    // 30 for WN2 stays for the sound about to start.
    EXPECT_EQ(counters.wn2Override, 30);
    EXPECT_EQ(counters.playGeneration, gen);
    if (!c.musicPlaysOn) {
      // The playlist goes with the loaded track. Otherwise a later Next could bring back the music
      // beside WN2.
      EXPECT_EQ(e->Next().message(), "music playlist is empty");
    }
  }
}

// Spaces and slashes at both ends are removed, backslashes become slashes and letters become lower
// case. White noise is then decided by the whole first segment, so neither WhiteNoise2 nor a
// WhiteNoise folder deeper in the path qualifies.
TEST(AudioMusic, MediaRelativeNames) {
  struct Case {
    const char* in;
    const char* normal;
    bool whiteNoise;
  } cases[] = {
      {" \\WhiteNoise\\Rain.WAV/ ", "whitenoise/rain.wav", true},
      {"WHITENOISE", "whitenoise", true},
      {"//", "", false},
      {"WhiteNoise2/a.wav", "whitenoise2/a.wav", false},
      {"Music/WhiteNoise/a.wav", "music/whitenoise/a.wav", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bv::normalizeMediaRel(c.in), c.normal) << c.in;
    EXPECT_EQ(bv::isWhiteNoiseRel(c.in), c.whiteNoise) << c.in;
  }
}

// The engine's own decoder: a real WAV file on disk becomes the music.
TEST(AudioMusic, PlaysARealWavFileThroughTheDecoder) {
  TempDir dir;
  std::string folder = dir.file("Music");
  bv::fs::mkdirAll(folder);
  const uint32_t frames = 64;
  std::string wav = "RIFF";
  // Appends the low bytes of v, least significant first, as the WAV format requires whatever the
  // byte order of the machine.
  auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // The RIFF size leaves out its own first eight bytes: 36 bytes of remaining header and 64 × 4
  // bytes of audio make 292.
  le(36 + frames * 4, 4);
  wav += "WAVEfmt ";
  // The format block is 16 bytes long and describes PCM with 2 channels, 44100 frames and 176400
  // bytes a second, 4 bytes a frame and 16 bits a sample.
  le(16, 4);
  le(1, 2);
  le(2, 2);
  le(44100, 4);
  le(44100 * 4, 4);
  le(4, 2);
  le(16, 2);
  wav += "data";
  le(frames * 4, 4);
  for (uint32_t i = 0; i < frames; i++) {
    le(16384, 2);                         // 0.5 left
    // The cast keeps the two's complement bits of the negative sample: -8192 becomes 0xE000 and is
    // written as 00 E0.
    le(static_cast<uint16_t>(-8192), 2);  // -0.25 right
  }
  writeAll(bv::fs::joinPath(folder, "tone.wav"), wav);

  // The engine is made without the rig, whose clip table would otherwise supply the audio in place
  // of the real decoder.
  auto e = bv::newAudioEngineWithSink();
  e->SetEnabled(true);
  ASSERT_FALSE(
      e->playFolderForGeneration(folder, PlaylistOrder::kByName, 0, GenerationRule::kMoveOn));
  EXPECT_EQ(e->MusicInfo().name, "tone.wav");
  auto out = pull(*e, 10);
  // The different channel values would expose swapped channels: at volume 70 the left one is 0.35,
  // PCM 11468, and the right one -0.175, PCM -5734.
  EXPECT_EQ(out[0], (Sample{floatToPCM16(0.5 * 0.7), floatToPCM16(-0.25 * 0.7)}));
  EXPECT_EQ(runOf(out, 0, out[0]), 10u);
}

}  // namespace
}  // namespace bvtest
