#include "audio/mp3.h"

#include <mpg123.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace bv {

namespace {

constexpr size_t kFeedBytes = 64 * 1024;
constexpr size_t kOutFrames = 1152;  // one MPEG-1 Layer III frame

Error mp3Error(const std::string& what) {
  return Error::make("mp3: " + what);
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

struct HandleDeleter {
  void operator()(mpg123_handle* h) const {
    mpg123_close(h);
    mpg123_delete(h);
  }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

// Allows only stereo output in the given encoding at every rate the library
// knows, so that mono is duplicated into both channels.
bool allowOnly(mpg123_handle* h, int encoding) {
  if (mpg123_format_none(h) != MPG123_OK) return false;
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  for (size_t i = 0; i < count; ++i) {
    if (mpg123_format(h, rates[i], MPG123_STEREO, encoding) != MPG123_OK) return false;
  }
  return true;
}

class MP3Stream final : public FrameStream {
 public:
  MP3Stream(ByteSource& src, Handle h, bool isFloat)
      : src_(src), h_(std::move(h)), float_(isFloat), in_(kFeedBytes) {
    if (float_) {
      outFloat_.resize(kOutFrames * 2);
    } else {
      outShort_.resize(kOutFrames * 2);
    }
  }

  int sampleRate() const override { return rate_; }
  Error err() const override { return err_; }
  // Constant bitrate streams: the duration the size gives at that rate (an
  // over-estimate by the size of any tags).
  int64_t estimateFrames(int64_t sourceBytes) const override {
    if (cbrKbps_ <= 0 || sourceBytes <= 0) return 0;
    return sourceBytes * 8 / cbrKbps_ * rate_ / 1000;
  }

  // Decodes up to the first format announcement.
  Error start() {
    while (rate_ == 0) {
      if (!fill()) {
        if (err_) return err_;
        return mp3Error("no MPEG audio frames found");
      }
    }
    return Error();
  }

  size_t read(Frame* out, size_t max) override {
    size_t done = 0;
    while (done < max) {
      if (pos_ == len_ && (ended_ || !fill())) break;
      size_t n = std::min(max - done, len_ - pos_);
      convert(out + done, pos_, n);
      pos_ += n;
      done += n;
    }
    return done;
  }

 private:
  // Decodes more output (or, before the start, up to the format);
  // false at the end of the stream.
  bool fill() {
    while (!ended_) {
      size_t bytes = 0;
      int r =
          float_
              ? mpg123_read(h_.get(), outFloat_.data(), outFloat_.size() * sizeof(float), &bytes)
              : mpg123_read(h_.get(), outShort_.data(), outShort_.size() * sizeof(int16_t), &bytes);
      if (r == MPG123_NEW_FORMAT) {
        long rate = 0;
        int channels = 0, encoding = 0;
        mpg123_getformat(h_.get(), &rate, &channels, &encoding);
        if (rate_ == 0) {
          rate_ = static_cast<int>(rate);
          mpg123_frameinfo info;
          if (mpg123_info(h_.get(), &info) == MPG123_OK && info.vbr == MPG123_CBR) {
            cbrKbps_ = info.bitrate;
          }
          return true;
        }
        if (rate != rate_) {
          fail(mp3Error("sample rate changes from " + std::to_string(rate_) + " to " +
                        std::to_string(rate) + " Hz in mid-stream"));
        }
        continue;
      }
      bool failed = r != MPG123_OK && r != MPG123_NEED_MORE && r != MPG123_DONE;
      if (failed) fail(mp3Error(mpg123_strerror(h_.get())));
      if (r == MPG123_DONE) ended_ = true;
      if (bytes > 0) {
        pos_ = 0;
        len_ = bytes / (2 * (float_ ? sizeof(float) : sizeof(int16_t)));
        return true;
      }
      if (r == MPG123_NEED_MORE && !feed()) ended_ = true;
    }
    return false;
  }

  // Hands the decoder the next piece of input; false at its end.
  bool feed() {
    if (inputEnded_) return false;
    auto [n, err] = src_.read(in_.data(), in_.size());
    if (err) fail(err);
    if (err || n == 0) {
      inputEnded_ = true;
      return false;
    }
    if (mpg123_feed(h_.get(), in_.data(), n) != MPG123_OK) {
      fail(mp3Error(mpg123_strerror(h_.get())));
      return false;
    }
    return true;
  }

  void fail(const Error& err) {
    if (!err_) err_ = err;
    ended_ = true;
  }

  void convert(Frame* out, size_t from, size_t n) const {
    if (float_) {
      const float* s = outFloat_.data() + 2 * from;
      for (size_t i = 0; i < n; ++i) out[i] = Frame{s[2 * i], s[2 * i + 1]};
    } else {
      const int16_t* s = outShort_.data() + 2 * from;
      for (size_t i = 0; i < n; ++i) out[i] = Frame{s[2 * i] / 32768.0, s[2 * i + 1] / 32768.0};
    }
  }

  ByteSource& src_;
  Handle h_;
  bool float_;
  std::vector<unsigned char> in_;
  // Decoded interleaved samples (float or 16-bit); the frames pos_ .. len_ - 1 are not yet read.
  std::vector<float> outFloat_;  // one of the two is used
  std::vector<int16_t> outShort_;
  size_t pos_ = 0, len_ = 0;
  int rate_ = 0;
  int cbrKbps_ = 0;
  bool inputEnded_ = false;
  bool ended_ = false;
  Error err_;
};

}  // namespace

Result<std::unique_ptr<FrameStream>> openMP3(ByteSource& source) {
  initLibrary();
  int code = MPG123_OK;
  Handle h(mpg123_new(nullptr, &code));
  if (!h) return mp3Error(mpg123_plain_strerror(code));
  mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // Float output where the library has it, else 16-bit.
  bool isFloat = allowOnly(h.get(), MPG123_ENC_FLOAT_32);
  if (!isFloat && !allowOnly(h.get(), MPG123_ENC_SIGNED_16)) {
    return mp3Error(mpg123_strerror(h.get()));
  }
  if (mpg123_open_feed(h.get()) != MPG123_OK) return mp3Error(mpg123_strerror(h.get()));
  auto stream = std::make_unique<MP3Stream>(source, std::move(h), isFloat);
  if (Error err = stream->start()) return err;
  return {std::move(stream), Error()};
}

}  // namespace bv
