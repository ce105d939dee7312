// bv-sound-match: whether a capture of the agent's sound output holds a
// given sound, as tools/e2e.sh checks what the agent played against the
// uploaded file's own decoding (made by another decoder than the agent's).
//
//   bv-sound-match CAPTURED REFERENCE [--from BYTES] [--gain G] [--min-correlation C]
//
// Both files are raw PCM, 44,100 Hz signed 16-bit little-endian stereo.
// The reference, without its leading and trailing silence, is looked for in
// the capture (from byte BYTES on) by normalised cross-correlation of the
// two channels' sums; at the best offset the two channels of both are
// compared sample by sample: their correlation must reach C (default 0.95),
// and with --gain the capture must be the reference scaled by G (the
// agent's voice volume / 100) within a tenth of G. It prints what it found
// on one line and exits with 0 when the reference is there, 1 when it is
// not, and 2 for a wrong command line or a file it cannot read.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 44100;
// The longest capture searched at once (the transforms' size stays below
// 2^23 points).
constexpr size_t kMaxFrames = size_t{1} << 22;

struct Pcm {
  std::vector<int16_t> samples;  // interleaved left, right
  size_t frames() const { return samples.size() / 2; }
};

// Reads the whole frames of the file from byte `from` on; false when it
// cannot be read.
bool readPcm(const char* path, long from, Pcm& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  bool ok = std::fseek(f, from, SEEK_SET) == 0;
  std::vector<unsigned char> bytes;
  unsigned char buf[1 << 16];
  size_t n;
  while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  ok = ok && std::ferror(f) == 0;
  std::fclose(f);
  if (!ok) return false;
  out.samples.resize(bytes.size() / 4 * 2);
  for (size_t i = 0; i < out.samples.size(); i++) {
    out.samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return true;
}

// The frames [first, last) of the reference that are not silence at its
// ends.
void soundingSpan(const Pcm& p, size_t& first, size_t& last) {
  auto loud = [&](size_t frame) {
    return std::abs(p.samples[2 * frame]) > 8 || std::abs(p.samples[2 * frame + 1]) > 8;
  };
  first = 0;
  last = p.frames();
  while (first < last && !loud(first)) first++;
  while (last > first && !loud(last - 1)) last--;
}

// In-place radix-2 transform (inverse without the 1/n scale); n a power of two.
void fft(std::vector<std::complex<double>>& a, bool inverse) {
  size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; k++) {
        std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// The offset (in frames) of the capture at which the reference's mono sum
// matches best, the correlation normalised by the capture's energy under
// the reference at each offset. The capture holds at least as many frames
// as the reference.
size_t bestOffset(const Pcm& cap, const Pcm& ref, size_t first, size_t last) {
  size_t nCap = cap.frames(), nRef = last - first;
  size_t size = 1;
  while (size < nCap + nRef) size <<= 1;
  std::vector<std::complex<double>> a(size), b(size);
  for (size_t i = 0; i < nCap; i++) a[i] = double(cap.samples[2 * i]) + cap.samples[2 * i + 1];
  double refEnergy = 0;
  for (size_t i = 0; i < nRef; i++) {
    b[i] = double(ref.samples[2 * (first + i)]) + ref.samples[2 * (first + i) + 1];
    refEnergy += std::norm(b[i]);
  }
  fft(a, false);
  fft(b, false);
  for (size_t i = 0; i < size; i++) a[i] *= std::conj(b[i]);
  fft(a, true);
  // The capture's energy in a window of nRef frames, slid along.
  std::vector<double> energy(nCap + 1, 0);
  for (size_t i = 0; i < nCap; i++) {
    double m = double(cap.samples[2 * i]) + cap.samples[2 * i + 1];
    energy[i + 1] = energy[i] + m * m;
  }
  // A window far quieter than the reference cannot hold it at any gain the
  // agent plays with; leaving it out keeps rounding noise over near-silence
  // from scoring.
  size_t best = 0;
  double bestScore = -1;
  for (size_t k = 0; k + nRef <= nCap; k++) {
    double e = energy[k + nRef] - energy[k];
    double score = e > refEnergy * 1e-4 ? a[k].real() / std::sqrt(e) : 0;
    if (score > bestScore) {
      bestScore = score;
      best = k;
    }
  }
  return best;
}

int usage() {
  std::fprintf(stderr,
               "usage: bv-sound-match CAPTURED REFERENCE [--from BYTES] [--gain G] "
               "[--min-correlation C]\n"
               "  (raw PCM files, 44,100 Hz signed 16-bit little-endian stereo)\n");
  return 2;
}

// A number of the command line; false when the text is not one.
bool number(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(out) && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  double from = 0, gain = -1, minCorrelation = 0.95;
  for (int i = 3; i < argc; i += 2) {
    std::string opt = argv[i];
    double* target = opt == "--from"              ? &from
                     : opt == "--gain"            ? &gain
                     : opt == "--min-correlation" ? &minCorrelation
                                                  : nullptr;
    if (target == nullptr || i + 1 >= argc || !number(argv[i + 1], *target)) return usage();
  }
  Pcm cap, ref;
  if (!readPcm(argv[1], static_cast<long>(from) / 4 * 4, cap)) {
    std::fprintf(stderr, "bv-sound-match: cannot read %s from byte %.0f\n", argv[1], from);
    return 2;
  }
  if (!readPcm(argv[2], 0, ref)) {
    std::fprintf(stderr, "bv-sound-match: cannot read %s\n", argv[2]);
    return 2;
  }
  size_t first = 0, last = 0;
  soundingSpan(ref, first, last);
  size_t nRef = last - first;
  if (nRef == 0) {
    std::printf("the reference %s is silent\n", argv[2]);
    return 1;
  }
  if (cap.frames() < nRef) {
    std::printf("the capture (%.2f s) is shorter than the reference's sound (%.2f s)\n",
                cap.frames() / kRate, nRef / kRate);
    return 1;
  }
  if (cap.frames() > kMaxFrames) {
    std::printf("the capture (%.0f s) is longer than %.0f s: give --from\n", cap.frames() / kRate,
                kMaxFrames / kRate);
    return 1;
  }
  size_t at = bestOffset(cap, ref, first, last);
  // Both channels, sample by sample, at that offset.
  double cr = 0, cc = 0, rr = 0;
  for (size_t i = 0; i < 2 * nRef; i++) {
    double c = cap.samples[2 * at + i], r = ref.samples[2 * first + i];
    cr += c * r;
    cc += c * c;
    rr += r * r;
  }
  double correlation = cc > 0 ? cr / std::sqrt(cc * rr) : 0;
  double fitted = cr / rr;
  std::printf(
      "the reference's %.2f s of sound lie at %.3f s of the capture: correlation %.4f, "
      "gain %.3f",
      nRef / kRate, at / kRate, correlation, fitted);
  bool ok = correlation >= minCorrelation;
  if (gain >= 0) {
    bool gainOk = std::abs(fitted - gain) <= 0.1 * gain;
    std::printf(" (expected %.3f)", gain);
    ok = ok && gainOk;
  }
  std::printf("\n");
  return ok ? 0 : 1;
}
