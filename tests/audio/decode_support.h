// Test support for audio: the generated fixtures, WAV files built byte by
// byte, and frame sources held in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/clip.h"
#include "audio/decode.h"
#include "audio/decode_file.h"
#include "support/fixtures.h"

namespace bvtest {

inline std::string le16(uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
inline std::string le32(uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}

// One RIFF chunk with its pad byte when the size is odd.
inline std::string wavChunk(const std::string& id, const std::string& body) {
  std::string c = id + le32(static_cast<uint32_t>(body.size())) + body;
  if (body.size() % 2 == 1) c += '\0';
  return c;
}

struct WavFormat {
  int channels = 2;
  int rate = 44100;
  int bits = 16;
  uint16_t tag = 1;        // 1 PCM, 3 float, 0xFFFE extensible
  uint16_t subFormat = 1;  // for the extensible header
  int blockAlign = -1;     // -1: channels * bits / 8
};

// The body of a "fmt " chunk.
inline std::string wavFmtBody(const WavFormat& f) {
  uint32_t align = f.blockAlign >= 0 ? static_cast<uint32_t>(f.blockAlign)
                                     : static_cast<uint32_t>(f.channels * f.bits / 8);
  std::string b = le16(f.tag) + le16(static_cast<uint32_t>(f.channels)) +
                  le32(static_cast<uint32_t>(f.rate)) +
                  le32(static_cast<uint32_t>(f.rate) * align) + le16(align) +
                  le16(static_cast<uint32_t>(f.bits));
  if (f.tag == 0xFFFE) {
    static const char tail[14] = {0x00,
                                  0x00,
                                  0x00,
                                  0x00,
                                  0x10,
                                  0x00,
                                  static_cast<char>(0x80),
                                  0x00,
                                  0x00,
                                  static_cast<char>(0xAA),
                                  0x00,
                                  0x38,
                                  static_cast<char>(0x9B),
                                  0x71};
    b += le16(22) + le16(static_cast<uint32_t>(f.bits)) + le32(f.channels == 1 ? 4 : 3) +
         le16(f.subFormat) + std::string(tail, sizeof tail);
  }
  return b;
}

inline std::string wavFmtChunk(const WavFormat& f) {
  return wavChunk("fmt ", wavFmtBody(f));
}

inline std::string riffWave(const std::string& chunks) {
  return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// A WAV file of the format with 64 bytes of sample data.
inline std::string wavFile(const WavFormat& f) {
  return riffWave(wavFmtChunk(f) + wavChunk("data", std::string(64, '\x10')));
}

// n random interleaved samples of the given width, the first two the
// extremes so that sign handling shows.
inline std::vector<int32_t> randomSamples(size_t n, int bits, uint32_t seed) {
  std::mt19937 gen(seed);
  int32_t hi = (1 << (bits - 1)) - 1;
  std::uniform_int_distribution<int32_t> d(-hi - 1, hi);
  std::vector<int32_t> out(n);
  for (auto& s : out) s = d(gen);
  if (n >= 2) {
    out[0] = -hi - 1;
    out[1] = hi;
  }
  return out;
}

// Interleaved integer samples as PCM bytes (8-bit is stored unsigned).
inline std::string pcmBytes(const std::vector<int32_t>& samples, int bits) {
  std::string out;
  for (int32_t s : samples) {
    uint32_t u = static_cast<uint32_t>(s);
    if (bits == 8) {
      out += static_cast<char>(static_cast<uint8_t>(s + 128));
    } else {
      for (int i = 0; i < bits / 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
    }
  }
  return out;
}

// The frames our reader must deliver for those samples.
inline std::vector<bv::Frame> pcmFrames(const std::vector<int32_t>& samples, int bits,
                                        int channels) {
  double scale = static_cast<double>(int64_t{1} << (bits - 1));
  std::vector<bv::Frame> out;
  for (size_t i = 0; i + static_cast<size_t>(channels) <= samples.size();
       i += static_cast<size_t>(channels)) {
    double l = samples[i] / scale;
    double r = channels == 2 ? samples[i + 1] / scale : l;
    out.push_back({l, r});
  }
  return out;
}

// Reads a fixture's .s32 reference (stereo signed 32-bit) as frames.
inline std::vector<bv::Frame> readS32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<bv::Frame> out(bytes.size() / 8);
  for (size_t i = 0; i < out.size(); ++i) {
    int32_t l, r;
    std::memcpy(&l, &bytes[8 * i], 4);
    std::memcpy(&r, &bytes[8 * i + 4], 4);
    out[i] = {l / 2147483648.0, r / 2147483648.0};
  }
  return out;
}

// What reading a stream to its end gave.
struct Decoded {
  int rate = 0;
  std::vector<bv::Frame> frames;
  bv::Error openErr;
  bv::Error streamErr;
};

// Opens src with open (bv::openMP3, bv::openWAV) and reads every frame, at
// most `piece` frames a read.
inline Decoded decodeStream(bv::Result<std::unique_ptr<bv::FrameStream>> (*open)(bv::ByteSource&),
                            bv::ByteSource& src, size_t piece) {
  Decoded d;
  auto [stream, err] = open(src);
  d.openErr = err;
  if (err) return d;
  d.rate = stream->sampleRate();
  std::vector<bv::Frame> buf(piece);
  while (size_t n = stream->read(buf.data(), piece)) {
    d.frames.insert(d.frames.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  d.streamErr = stream->err();
  return d;
}

// Creates a file of the given size whose first bytes are head and the rest
// zeros, without writing the zeros (sparse where the file system can).
inline void writeSparse(const std::string& path, const std::string& head, uint64_t size) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  std::filesystem::resize_file(std::filesystem::path(path), size);
}

// Frames from memory, handed out in pieces of the given sizes (cycled), with
// an optional error once they run out.
class MemoryFrames final : public bv::FrameStream {
 public:
  MemoryFrames(std::vector<bv::Frame> frames, int rate, std::vector<size_t> pieces = {},
               bv::Error endErr = {})
      : frames_(std::move(frames)), rate_(rate), pieces_(std::move(pieces)), endErr_(endErr) {}

  int sampleRate() const override { return rate_; }
  size_t read(bv::Frame* out, size_t max) override {
    ++reads;
    size_t n = std::min(max, frames_.size() - pos_);
    if (!pieces_.empty()) n = std::min(n, pieces_[piece_++ % pieces_.size()]);
    std::copy(frames_.begin() + static_cast<std::ptrdiff_t>(pos_),
              frames_.begin() + static_cast<std::ptrdiff_t>(pos_ + n), out);
    pos_ += n;
    return n;
  }
  bv::Error err() const override { return pos_ == frames_.size() ? endErr_ : bv::Error(); }

  int reads = 0;

 private:
  std::vector<bv::Frame> frames_;
  int rate_;
  std::vector<size_t> pieces_;
  size_t piece_ = 0;
  size_t pos_ = 0;
  bv::Error endErr_;
};

}  // namespace bvtest
