// The ALSA output, end to end: ALSA's own configuration (written here and
// selected through ALSA_CONFIG_PATH) points the "default" device at the file
// plugin, so what the pull thread writes lands in a WAV file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "audio/audio_output.h"
#include "engine_support.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;

// The file plugin writes as fast as it is fed; this reader paces the pull a
// little so the file stays small.
class PacedReader : public bv::AudioReader {
 public:
  explicit PacedReader(bv::AudioReader& inner) : inner_(inner) {}
  bv::Result<size_t> Read(uint8_t* buf, size_t len) override {
    if (reads_++ > 0) std::this_thread::sleep_for(2ms);
    return inner_.Read(buf, len);
  }

 private:
  bv::AudioReader& inner_;
  std::atomic<int> reads_{0};
};

uint32_t le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

void useAlsaConfig(const TempDir& dir, const std::string& pcm) {
  std::string conf = dir.file("asound.conf");
  writeAll(conf, pcm);
  ASSERT_EQ(setenv("ALSA_CONFIG_PATH", conf.c_str(), 1), 0);
}

// The default device writes what it plays into DIR/out.wav; returns that path.
std::string useAlsaFileOutput(const TempDir& dir) {
  std::string out = dir.file("out.wav");
  useAlsaConfig(dir, "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" + out +
                         "\"\n  format \"wav\"\n}\n");
  return out;
}

TEST(AudioOutputRun, WritesTheMixThroughAlsaIntoAFile) {
  TempDir dir;
  std::string out = useAlsaFileOutput(dir);

  EngineRig e;
  e->SetVolumes(100, 70, 128);
  std::vector<double> ramp;
  for (int i = 0; i < 3000; i++) ramp.push_back((i % 200 - 100) / 100.0);
  e.table.add("/v/track1.mp3", valuesClip("track1.mp3", ramp));
  ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));

  PacedReader paced(*e);
  auto [close, err] = bv::newOutputSink(paced);
  ASSERT_FALSE(err) << err.message();
  for (int i = 0; i < 5000 && e->VoicePlaying(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(e->VoicePlaying());
  EXPECT_FALSE(close());
  EXPECT_FALSE(close());  // a second close does nothing

  std::string wav = readAll(out);
  ASSERT_GE(wav.size(), 44u + 3000 * 4);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le16(wav, 20), 1);       // PCM
  EXPECT_EQ(le16(wav, 22), 2);       // stereo
  EXPECT_EQ(le32(wav, 24), 44100u);  // frames per second
  EXPECT_EQ(le16(wav, 34), 16);      // bits per sample
  EXPECT_EQ(wav.substr(36, 4), "data");
  size_t data = 44;
  for (int i = 0; i < 3000; i++) {
    int16_t want = bv::floatToPCM16(ramp[i]);
    auto l = static_cast<int16_t>(le16(wav, data + 4 * i));
    auto r = static_cast<int16_t>(le16(wav, data + 4 * i + 2));
    ASSERT_EQ(l, want) << "frame " << i;
    ASSERT_EQ(r, want) << "frame " << i;
  }
  // Silence after the clip, as far as the file goes.
  for (size_t at = data + 3000 * 4; at + 1 < wav.size(); at += 2) {
    ASSERT_EQ(le16(wav, at), 0) << "byte " << at;
  }
}

// The pull thread's boundary: a read that throws is one period of silence
// and a logged line; the thread goes on pulling, and the mix still plays.
class ThrowsFirstReader : public bv::AudioReader {
 public:
  explicit ThrowsFirstReader(bv::AudioReader& inner) : inner_(inner) {}
  bv::Result<size_t> Read(uint8_t* buf, size_t len) override {
    if (reads_++ == 0) throw std::runtime_error("mixer state lost");
    std::this_thread::sleep_for(2ms);
    return inner_.Read(buf, len);
  }
  int reads() const { return reads_; }

 private:
  bv::AudioReader& inner_;
  std::atomic<int> reads_{0};
};

TEST(AudioOutputRun, AReadThatThrowsIsSilenceAndThePullGoesOn) {
  TempDir dir;
  std::string out = useAlsaFileOutput(dir);
  EngineRig e;
  e->SetVolumes(100, 70, 128);
  e.table.add("/v/track1.mp3", valuesClip("track1.mp3", std::vector<double>(3000, 0.5)));
  ASSERT_FALSE(e->enqueueClip("/v/track1.mp3", 0s));

  ThrowsFirstReader reader(*e);
  testing::internal::CaptureStderr();
  auto [close, err] = bv::newOutputSink(reader);
  ASSERT_FALSE(err) << err.message();
  for (int i = 0; i < 5000 && e->VoicePlaying(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(e->VoicePlaying());
  EXPECT_FALSE(close());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GT(reader.reads(), 1);
  EXPECT_NE(log.find("audio output read failed: mixer state lost"), std::string::npos) << log;

  // The clip's frames follow the period of silence.
  std::string wav = readAll(out);
  int16_t want = bv::floatToPCM16(0.5);
  size_t clip = std::string::npos;
  for (size_t at = 44; at + 1 < wav.size(); at += 2) {
    if (static_cast<int16_t>(le16(wav, at)) == want) {
      clip = at;
      break;
    }
  }
  ASSERT_NE(clip, std::string::npos);
  EXPECT_GT(clip, 44u);  // the thrown period was played as silence first
}

TEST(AudioOutputRun, DeviceThatCannotOpenIsReported) {
  TempDir dir;
  useAlsaConfig(dir, "pcm.!default {\n  type hw\n  card 97\n}\n");
  EngineRig e;
  auto [close, err] = bv::newOutputSink(*e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("open audio device \"default\": ", 0), 0u) << err.message();
  EXPECT_FALSE(close);
}

}  // namespace
}  // namespace bvtest
