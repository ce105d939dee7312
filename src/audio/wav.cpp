/*
 * Reads a WAV source strictly forward: first the header, chunk by chunk, up to the first sample
 * byte, then the samples as frames of two doubles. openWAV joins the two steps, and the stream
 * goes on from the position where the header reading stopped. Whatever the format check lets
 * through, the stream relies on without testing it again, above all a frame size that is not zero.
 * Header errors come back as a Result, while a read error during the samples ends the stream and
 * is kept for err().
 */
#include "audio/wav.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bv {

namespace {

constexpr uint16_t kFormatPCM = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr size_t kReadFrames = 1024;

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
  // Widened before the shift: a top byte of 0x80 or more shifted by 24 would not fit a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

Error wavError(const std::string& what) {
  return Error::make("wav: " + what);
}

// What a read of len bytes brought: the bytes in, and the error that ended
// it early (the bytes read before it still count).
struct FullRead {
  size_t got = 0;
  Error err;
};

// Reads until len bytes are in, the source ends or it fails.
FullRead readFull(ByteSource& src, unsigned char* buf, size_t len) {
  size_t got = 0;
  // A source may bring fewer bytes than asked for, so one read is not enough; 0 bytes without an
  // error is its end.
  while (got < len) {
    auto [n, err] = src.read(buf + got, len - got);
    if (err) return {got, err};
    if (n == 0) break;
    got += n;
  }
  return {got, Error()};
}

// Reads and discards n bytes; false when the source ends first.
Result<bool> skip(ByteSource& src, uint64_t n) {
  unsigned char buf[4096];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    auto [got, err] = readFull(src, buf, want);
    if (err) return {false, err};
    if (got < want) return {false, Error()};
    n -= got;
  }
  return {true, Error()};
}

std::string formatName(uint16_t tag) {
  switch (tag) {
    case kFormatFloat:
      return "IEEE float";
    case 2:
      return "ADPCM";
    case 6:
      return "A-law";
    case 7:
      return "mu-law";
    case 0x55:
      return "MP3";
    default:
      return "format tag " + std::to_string(tag);
  }
}

// At most this many chunk headers are read before the "data" chunk.
constexpr int kMaxChunkHeaders = 64;
constexpr uint32_t kMinFmtBytes = 16, kMaxFmtBytes = 4096;

// The sample format of a "fmt " chunk's body.
Result<WAVHeader> parseFormat(const std::vector<unsigned char>& c) {
  if (c.size() < kMinFmtBytes) return wavError("fmt chunk too short");
  uint16_t tag = le16(&c[0]);
  // An extensible header names its sub-format in the first two bytes of the
  // sub-format GUID.
  if (tag == kFormatExtensible) {
    // The sub-format tag takes bytes 24 and 25, hence at least 26.
    if (c.size() < 26) return wavError("extensible fmt chunk too short");
    tag = le16(&c[24]);
  }
  if (tag != kFormatPCM) {
    return wavError("unsupported format: " + formatName(tag) + " (only PCM is supported)");
  }
  WAVHeader f;
  f.channels = le16(&c[2]);
  uint32_t rate = le32(&c[4]);
  uint16_t blockAlign = le16(&c[12]);
  uint16_t bits = le16(&c[14]);
  if (f.channels != 1 && f.channels != 2) {
    return wavError("unsupported channel count " + std::to_string(f.channels) +
                    " (mono or stereo only)");
  }
  if (bits != 8 && bits != 16 && bits != 24) {
    return wavError("unsupported sample size " + std::to_string(bits) +
                    " bits (8, 16 or 24-bit PCM only)");
  }
  // The upper limit also makes sure that the rate fits an int.
  if (rate == 0 || rate > 1'000'000) {
    return wavError("invalid sample rate " + std::to_string(rate));
  }
  f.rate = static_cast<int>(rate);
  f.bytesPerSample = bits / 8;
  // Samples must be packed without padding: 16-bit stereo needs 4. The stream steps through its
  // buffer by this computed size.
  if (blockAlign != f.channels * f.bytesPerSample) {
    return wavError("invalid block align " + std::to_string(blockAlign));
  }
  return {f, Error()};
}

// Reads the RIFF/WAVE header up to the start of the sample data: the one
// reading of WAV headers, for decoding and for the playability test alike.
Result<WAVHeader> readHeader(ByteSource& source) {
  unsigned char head[12];
  auto [n, err] = readFull(source, head, sizeof head);
  if (err) return err;
  // Bytes 4 to 7, the RIFF size, are not looked at.
  if (n < sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return wavError("not a RIFF/WAVE file");
  }
  // Counts the bytes consumed so far and becomes dataOffset. With a 16-byte fmt chunk directly
  // before the data it ends at 12 + 8 + 16 + 8 = 44.
  int64_t offset = sizeof head;
  bool haveFormat = false;
  WAVHeader format;
  for (int chunk = 0; chunk < kMaxChunkHeaders; chunk++) {
    unsigned char ch[8];
    auto [got, rerr] = readFull(source, ch, sizeof ch);
    if (rerr) return rerr;
    if (got < sizeof ch) break;
    offset += sizeof ch;
    uint32_t size = le32(ch + 4);
    if (std::memcmp(ch, "data", 4) == 0) {
      if (!haveFormat) return wavError("data chunk before the fmt chunk");
      // Taken as declared, without a check against the source; the stream copes with fewer bytes.
      format.dataBytes = size;
      format.dataOffset = offset;
      return format;
    }
    // Chunks of odd size are followed by a pad byte.
    uint64_t padded = static_cast<uint64_t>(size) + (size & 1);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      // Checked before the body is allocated, so a declared size cannot ask for more than 4,096
      // bytes.
      if (size > kMaxFmtBytes) return wavError("fmt chunk too long");
      std::vector<unsigned char> body(static_cast<size_t>(padded));
      auto [bn, berr] = readFull(source, body.data(), body.size());
      if (berr) return berr;
      // Compared with size, not padded: a fmt chunk of 17 bytes whose pad byte is missing still
      // passes.
      if (bn < size) return wavError("fmt chunk cut short");
      body.resize(size);
      auto [f, ferr] = parseFormat(body);
      if (ferr) return ferr;
      format = f;
      haveFormat = true;
      offset += static_cast<int64_t>(padded);
      continue;
    }
    auto [whole, serr] = skip(source, padded);
    if (serr) return serr;
    if (!whole) break;
    offset += static_cast<int64_t>(padded);
  }
  return wavError("no data chunk");
}

// Turns the data chunk into frames. remaining_ counts whole frames still to come, and setting it
// to 0 is how a stream ends early, after an error or a short source.
class WAVStream final : public FrameStream {
 public:
  // frameBytes_ is declared before remaining_ and buf_, which are computed from it, and must stay
  // so. The division drops a partial frame: 10 data bytes at 4 a frame give 2 frames.
  WAVStream(ByteSource& src, const WAVHeader& f)
      : src_(src),
        f_(f),
        frameBytes_(static_cast<size_t>(f.frameBytes())),
        remaining_(f.dataBytes / frameBytes_),
        buf_(kReadFrames * frameBytes_) {}

  int sampleRate() const override { return f_.rate; }
  Error err() const override { return err_; }
  // The smaller of what the header promises and what the source can hold: 1,000 frames declared
  // but 2,000 bytes at 4 a frame give 500. A negative size counts as 0.
  int64_t estimateFrames(int64_t sourceBytes) const override {
    uint64_t fit = static_cast<uint64_t>(std::max<int64_t>(sourceBytes, 0)) / frameBytes_;
    return static_cast<int64_t>(std::min(remaining_, fit));
  }

  // Gives at most kReadFrames frames a call, so fewer than max does not mean the end; 0 for a max
  // above 0 does. Frames read before an error are still handed out, so err() has to be asked once
  // the stream has ended.
  size_t read(Frame* out, size_t max) override {
    size_t want = static_cast<size_t>(std::min<uint64_t>({max, kReadFrames, remaining_}));
    if (want == 0) return 0;
    auto [got, err] = readFull(src_, buf_.data(), want * frameBytes_);
    size_t frames = got / frameBytes_;
    if (err) {
      err_ = err;
      remaining_ = 0;
    } else if (frames < want) {
      remaining_ = 0;  // cut short: end at the last whole frame
    } else {
      remaining_ -= frames;
    }
    convert(out, frames);
    return frames;
  }

 private:
  double sample(const unsigned char* p) const {
    switch (f_.bytesPerSample) {
      case 1:
        // 8-bit samples are unsigned with silence at 128: 0 gives -1.0 and 255 gives 127/128.
        return (static_cast<int>(p[0]) - 128) / 128.0;
      case 2:
        return static_cast<int16_t>(le16(p)) / 32768.0;
      default: {
        // The three bytes go to the top of the word so that their sign bit becomes its sign bit,
        // and the shift back by 8 keeps it: FF FF FF becomes -256, then -1.
        int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 |
                                         static_cast<uint32_t>(p[1]) << 16 |
                                         static_cast<uint32_t>(p[2]) << 24);
        return (v >> 8) / 8388608.0;
      }
    }
  }

  void convert(Frame* out, size_t frames) const {
    const unsigned char* p = buf_.data();
    size_t step = static_cast<size_t>(f_.bytesPerSample);
    for (size_t i = 0; i < frames; ++i) {
      double l = sample(p);
      double r = f_.channels == 2 ? sample(p + step) : l;
      out[i] = Frame{l, r};
      p += frameBytes_;
    }
  }

  ByteSource& src_;
  WAVHeader f_;
  size_t frameBytes_;
  uint64_t remaining_;
  std::vector<unsigned char> buf_;
  Error err_;
};

}  // namespace

Result<WAVHeader> readWAVHeader(ByteSource& source) {
  return readHeader(source);
}

std::unique_ptr<FrameStream> wavFrames(ByteSource& source, const WAVHeader& header) {
  return std::make_unique<WAVStream>(source, header);
}

Result<std::unique_ptr<FrameStream>> openWAV(ByteSource& source) {
  // Nothing else may read from source between these two calls, or the frames would start at the
  // wrong byte.
  auto [header, err] = readWAVHeader(source);
  if (err) return err;
  return wavFrames(source, header);
}

}  // namespace bv
