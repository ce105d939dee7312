#include <sys/stat.h>

#include <gtest/gtest.h>

#include "audio/decode.h"
#include "audio/decode_support.h"
#include "support/tempdir.h"

namespace {

using namespace bvtest;

TEST(DecodeAudioPosix, AsksTheSizeBeforeOpening) {
  // Opening a FIFO for reading blocks until a writer comes; its size is 0.
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe.mp3").c_str(), 0600), 0);
  EXPECT_EQ(bv::decodeAudio(dir.file("pipe.mp3")).err.message(),
            "audio file size must be 1..268435456 bytes");
}

TEST(DecodeAudioPosix, BackslashEndsTheFolderPartToo) {
  // On Windows a separator; here part of the file name, so that the rule
  // shows on both platforms.
  TempDir dir;
  writeAll(dir.file("tone.wav\\noext"), readAll(fixture("tone-440-1s.wav")));
  EXPECT_EQ(bv::decodeAudio(dir.file("tone.wav\\noext")).err.message(),
            "unsupported audio format: ");
  EXPECT_EQ(bv::decodeInstantPath(dir.file("tone.wav\\noext"), 1 << 30).err.message(),
            "configured chime must be an MP3 or WAV file");
}

}  // namespace
