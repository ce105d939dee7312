#include "audio/decode.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "audio/decode_file.h"
#include "audio/mp3.h"
#include "audio/resample.h"
#include "audio/wav.h"
#include "base/fs.h"
#include "base/strings.h"

namespace bv {

namespace {

constexpr int64_t kMaxFileBytes = 268435456;
constexpr int64_t kMaxDecodedBytes = 268435456;
constexpr int64_t kBytesPerFrame = 16;
constexpr size_t kInitialFrames = 1024;
// What a file's size allows: the output frames of one byte of the densest
// source that is played, 8-bit mono PCM at 8,000 Hz (a 64 kbit/s MP3 is as
// dense). A decoder's guess is a claim of the file's header; the room
// reserved from it is held to twice this many frames a byte of the file.
constexpr double kFramesPerFileByte = static_cast<double>(kSampleRate) / 8000;

enum class Format { unknown, mp3, wav };

// The part of the path from the last "." after the last "/" or "\"; empty
// when there is none.
std::string_view extensionOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {};
  return path.substr(dot);
}

bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

Format formatOf(std::string_view ext) {
  if (equalsLower(ext, ".mp3")) return Format::mp3;
  if (equalsLower(ext, ".wav")) return Format::wav;
  return Format::unknown;
}

Result<std::unique_ptr<FrameStream>> openDecoder(Format format, ByteSource& src) {
  return format == Format::mp3 ? openMP3(src) : openWAV(src);
}

// Arrays at least this large are worth the big-page hint.
constexpr size_t kLargeArrayBytes = size_t{8} << 20;

// A growing frame array: room for 1,024 frames at first; when it is full,
// room for the expected total if that is known and larger, else twice the
// room, never more than the limit the caller enforces (so the last growth
// stays in bounds).
class FrameArray {
 public:
  FrameArray(size_t maxFrames, size_t expected) : max_(maxFrames), expected_(expected) {
    frames_.reserve(std::min(kInitialFrames, maxFrames));
  }

  size_t size() const { return frames_.size(); }

  void append(const Frame* chunk, size_t n) {
    size_t need = frames_.size() + n;
    if (need > frames_.capacity()) {
      size_t room = frames_.capacity() * 2;
      fromGuess_ = expected_ > room;
      if (fromGuess_) room = expected_;
      grow(std::max(need, std::min(room, max_)));
    }
    frames_.insert(frames_.end(), chunk, chunk + n);
  }

  // The frames in the grown array; trimmed when a guess left much room unused.
  std::vector<Frame> take() {
    if (fromGuess_ && frames_.capacity() - frames_.size() > frames_.size() / 8) {
      frames_.shrink_to_fit();
    }
    return std::move(frames_);
  }

  // The frames in an array of exactly their number.
  std::vector<Frame> copyExact() const {
    return std::vector<Frame>(frames_.begin(), frames_.end());
  }

 private:
  void grow(size_t room) {
    std::vector<Frame> bigger;
    bigger.reserve(room);
    if (room * sizeof(Frame) >= kLargeArrayBytes) {
      adviseLargeArray(bigger.data(), room * sizeof(Frame));
    }
    bigger.insert(bigger.end(), frames_.begin(), frames_.end());
    frames_ = std::move(bigger);
  }

  std::vector<Frame> frames_;
  size_t max_;
  size_t expected_;
  bool fromGuess_ = false;  // the room was set by the guess
};

// The number of output frames for a number of source frames at a rate.
size_t outputFramesFor(int64_t sourceFrames, int rate) {
  return static_cast<size_t>(static_cast<double>(sourceFrames) * kSampleRate / rate) + 1;
}

ClipRef makeClip(std::string name, std::vector<Frame> samples) {
  auto clip = std::make_shared<AudioClip>();
  clip->name = std::move(name);
  clip->samples = std::move(samples);
  return clip;
}

Result<ClipRef> fail(const Error& err) {
  return err;
}

// The frames of an instant clip, in an array of exactly their number.
Result<std::vector<Frame>> decodeWithin(FrameStream& stream, int sourceRate, int64_t budget) {
  if (budget < kBytesPerFrame) return errInstantTooLarge();
  if (sourceRate <= 0) {
    return Error::make("invalid source sample rate " + std::to_string(sourceRate));
  }
  size_t maxFrames = static_cast<size_t>(budget / kBytesPerFrame);
  Resampler resampler(stream, sourceRate);
  std::array<Frame, kDecodeChunkFrames> work;
  FrameArray frames(maxFrames, 0);
  for (;;) {
    size_t n = resampler.read(work.data(), work.size());
    if (n == 0) break;
    if (static_cast<int64_t>(frames.size() + n) * kBytesPerFrame > budget) {
      return errInstantTooLarge();
    }
    frames.append(work.data(), n);
  }
  if (Error err = stream.err()) return err;
  if (frames.size() == 0) return Error::make("MP3/audio contains no samples");
  return {frames.copyExact(), Error()};
}

constexpr size_t kMaxFrames = kMaxDecodedBytes / kBytesPerFrame;
constexpr const char kTooManyFrames[] = "decoded audio exceeds memory limit";
constexpr const char kNoSamples[] = "audio file contains no samples";

// The file decodeAudio reads, with its decoder started on it.
struct OpenedAudio {
  std::unique_ptr<InputFile> file;
  std::unique_ptr<FrameStream> stream;  // reads from file
  int64_t size = 0;
};

// What a WAV file's header and size decide before a sample is read: the
// whole frames the file holds must make 1..kMaxFrames frames at 44,100 Hz,
// exactly as many as decoding them would.
Error checkWAVLength(const WAVHeader& h, int64_t fileSize) {
  uint64_t stored = static_cast<uint64_t>(std::max<int64_t>(fileSize - h.dataOffset, 0));
  uint64_t frames = std::min<uint64_t>(h.dataBytes, stored) / static_cast<uint64_t>(h.frameBytes());
  if (frames == 0) return Error::make(kNoSamples);
  if (resampledLength(static_cast<int64_t>(frames), h.rate) > static_cast<int64_t>(kMaxFrames)) {
    return Error::make(kTooManyFrames);
  }
  return Error();
}

// decodeAudio up to its first sample: the file's size, its extension and its
// decoder; for a WAV file also what the header and the size decide. The one
// road to a decoded file, for decoding and for the white-noise test alike.
Result<OpenedAudio> openAudioFile(const std::string& path) {
  auto [size, statErr] = fs::fileSize(path);
  if (statErr) return statErr;
  if (size == 0 || size > kMaxFileBytes) {
    return Error::make("audio file size must be 1.." + std::to_string(kMaxFileBytes) + " bytes");
  }
  auto [file, openErr] = InputFile::open(path);
  if (openErr) return openErr;
  std::string_view ext = extensionOf(path);
  Format format = formatOf(ext);
  if (format == Format::unknown) {
    return Error::make("unsupported audio format: " + std::string(ext));
  }
  OpenedAudio out{std::move(file), nullptr, size};
  if (format == Format::mp3) {
    auto [stream, err] = openMP3(*out.file);
    if (err) return err;
    out.stream = std::move(stream);
    return out;
  }
  auto [header, err] = readWAVHeader(*out.file);
  if (err) return err;
  if (Error lengthErr = checkWAVLength(header, size)) return lengthErr;
  out.stream = wavFrames(*out.file, header);
  return out;
}

}  // namespace

size_t reservedFrames(const FrameStream& stream, int64_t fileBytes) {
  int64_t estimate = stream.estimateFrames(fileBytes);
  if (estimate <= 0 || fileBytes <= 0) return 0;
  auto allowed = static_cast<size_t>(2 * kFramesPerFileByte * static_cast<double>(fileBytes));
  return std::min({outputFramesFor(estimate, stream.sampleRate()), allowed, kMaxFrames});
}

const Error& errInstantTooLarge() {
  static const Error err =
      Error::make("instant decoded audio exceeds memory limit (32 MiB/job, 128 MiB/queue)");
  return err;
}

Result<ClipRef> decodeAudio(const std::string& path) {
  auto [audio, openErr] = openAudioFile(path);
  if (openErr) return fail(openErr);
  FrameStream& stream = *audio.stream;

  // An error in mid-stream is not reported: what was decoded up to it is the clip.
  int rate = stream.sampleRate();
  size_t expected = reservedFrames(stream, audio.size);
  Resampler resampler(stream, rate);
  std::array<Frame, kDecodeChunkFrames> work;
  FrameArray frames(kMaxFrames, expected);
  for (;;) {
    size_t n = resampler.read(work.data(), work.size());
    if (n == 0) break;
    if (static_cast<int64_t>(frames.size() + n) * kBytesPerFrame > kMaxDecodedBytes) {
      return fail(Error::make(kTooManyFrames));
    }
    frames.append(work.data(), n);
  }
  if (frames.size() == 0) return fail(Error::make(kNoSamples));
  return {makeClip(fs::baseName(path), frames.take()), Error()};
}

int wnConversionState(const std::string& path) {
  constexpr int kPlayable = 0, kNeedsConversion = 2;
  if (!isAudioFile(path, AudioNames::kWAVOnly)) return kNeedsConversion;
  auto [audio, err] = openAudioFile(path);
  if (err) return kNeedsConversion;
  int rate = audio.stream->sampleRate();
  return rate >= 8000 && rate <= 48000 ? kPlayable : kNeedsConversion;
}

Result<ClipRef> decodeInstantStream(FrameStream& stream, int sourceRate, int64_t budget,
                                    std::string name) {
  auto [frames, err] = decodeWithin(stream, sourceRate, budget);
  if (err) return fail(err);
  return {makeClip(std::move(name), std::move(frames)), Error()};
}

Result<ClipRef> decodeInstantMP3(std::string_view mp3, int64_t budget, std::string name) {
  MemorySource src(mp3);
  auto [stream, err] = openMP3(src);
  if (err) return fail(err);
  return decodeInstantStream(*stream, stream->sampleRate(), budget, std::move(name));
}

Result<ClipRef> decodeInstantPath(const std::string& path, int64_t budget) {
  auto [file, openErr] = InputFile::open(path);
  if (openErr) return fail(openErr);
  auto [size, sizeErr] = file->size();
  if (sizeErr) return fail(sizeErr);
  if (size == 0 || size > kMaxFileBytes) {
    return fail(Error::make("configured audio file is empty or too large"));
  }
  Format format = formatOf(extensionOf(path));
  if (format == Format::unknown) {
    return fail(Error::make("configured chime must be an MP3 or WAV file"));
  }
  auto [stream, decErr] = openDecoder(format, *file);
  if (decErr) return fail(decErr);
  return decodeInstantStream(*stream, stream->sampleRate(), budget, fs::baseName(path));
}

bool isAudioFile(const std::string& name, AudioNames which) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = asciiLower(name.substr(dot));
  if (which == AudioNames::kWAVOnly) return ext == ".wav";
  return ext == ".mp3" || ext == ".wav";
}

}  // namespace bv
