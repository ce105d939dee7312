#include "audio/resample.h"

#include <cmath>
#include <cstring>

namespace bv {

namespace {

constexpr int kTaps = 8;
constexpr int kBefore = 3;  // taps before floor(p); kTaps - kBefore - 1 after it
constexpr size_t kPull = 1024;

// 1 / prod_{m != j} (j - m) for the nodes -3..4 relative to floor(p).
struct Denominators {
  double inv[kTaps];
  constexpr Denominators() : inv() {
    for (int j = 0; j < kTaps; ++j) {
      double d = 1;
      for (int m = 0; m < kTaps; ++m) {
        if (m != j) d *= static_cast<double>(j - m);
      }
      inv[j] = 1 / d;
    }
  }
};
constexpr Denominators kDen;

// Lagrange weights for the fraction t = p - floor(p).
inline void weights(double t, double w[kTaps]) {
  double a[kTaps];
  for (int m = 0; m < kTaps; ++m) a[m] = t + static_cast<double>(kBefore - m);
  double pre[kTaps];
  pre[0] = 1;
  for (int m = 1; m < kTaps; ++m) pre[m] = pre[m - 1] * a[m - 1];
  double suf = 1;
  for (int j = kTaps - 1; j >= 0; --j) {
    w[j] = pre[j] * suf * kDen.inv[j];
    suf *= a[j];
  }
}

// The source position of output frame k.
inline double sourcePosition(int64_t k, double ratio) {
  return static_cast<double>(k) * ratio;
}

}  // namespace

int64_t resampledLength(int64_t sourceFrames, int sourceRate) {
  if (sourceFrames <= 0) return 0;
  if (sourceRate == kSampleRate) return sourceFrames;
  double ratio = static_cast<double>(sourceRate) / kSampleRate;
  // Output frame k exists while floor(p) is below sourceFrames: start at the
  // exact quotient and step to the first k past the end, in the
  // resampler's own arithmetic.
  auto past = [&](int64_t k) {
    return static_cast<int64_t>(std::floor(sourcePosition(k, ratio))) >= sourceFrames;
  };
  auto k = static_cast<int64_t>(std::ceil(static_cast<double>(sourceFrames) / ratio));
  while (k > 0 && past(k - 1)) k--;
  while (!past(k)) k++;
  return k;
}

Resampler::Resampler(FrameStream& source, int sourceRate)
    : source_(source),
      passThrough_(sourceRate == kSampleRate),
      ratio_(static_cast<double>(sourceRate) / kSampleRate) {
  if (!passThrough_) buf_.resize(kPull + kTaps);
}

bool Resampler::load(int64_t keepFrom, int64_t last) {
  while (base_ + static_cast<int64_t>(len_) <= last) {
    if (ended_) return false;
    if (keepFrom > base_) {
      size_t drop =
          static_cast<size_t>(std::min<int64_t>(keepFrom - base_, static_cast<int64_t>(len_)));
      std::memmove(buf_.data(), buf_.data() + drop, (len_ - drop) * sizeof(Frame));
      len_ -= drop;
      base_ += static_cast<int64_t>(drop);
    }
    size_t n = source_.read(buf_.data() + len_, buf_.size() - len_);
    if (n == 0) {
      ended_ = true;
      return false;
    }
    len_ += n;
  }
  return true;
}

size_t Resampler::read(Frame* out, size_t max) {
  if (passThrough_) {
    if (ended_) return 0;
    size_t n = source_.read(out, max);
    if (n == 0) ended_ = true;
    return n;
  }
  size_t done = 0;
  while (done < max) {
    double p = sourcePosition(next_, ratio_);
    int64_t i0 = static_cast<int64_t>(std::floor(p));
    int64_t first = i0 - kBefore;
    int64_t last = first + kTaps - 1;
    // The frame at i0 must exist; later taps past the end count as 0.0.
    if (!load(first, last) && i0 >= base_ + static_cast<int64_t>(len_)) break;
    double w[kTaps];
    weights(p - static_cast<double>(i0), w);
    double l = 0, r = 0;
    int64_t end = base_ + static_cast<int64_t>(len_);
    if (first >= base_ && last < end) {
      const Frame* f = buf_.data() + (first - base_);
      for (int j = 0; j < kTaps; ++j) {
        l += w[j] * f[j].left;
        r += w[j] * f[j].right;
      }
    } else {
      for (int j = 0; j < kTaps; ++j) {
        int64_t idx = first + j;
        if (idx < base_ || idx >= end) continue;  // before the start or past the end
        const Frame& f = buf_[static_cast<size_t>(idx - base_)];
        l += w[j] * f.left;
        r += w[j] * f.right;
      }
    }
    out[done++] = Frame{l, r};
    ++next_;
  }
  return done;
}

}  // namespace bv
