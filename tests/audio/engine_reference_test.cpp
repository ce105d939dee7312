// The engine against the reference mixer: seeded random sequences of
// operations applied to both, every pull required to give the same bytes,
// every operation the same answer and the players the same status. A
// difference is reported with its seed and the shortest operation list
// that still shows it.
//
// BV_REFERENCE_SEED=N runs only that seed; BV_REFERENCE_SEQUENCES=N runs
// that many seeds instead of the default.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "engine_support.h"
#include "reference_mixer.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace bvtest {
namespace {

using namespace std::chrono_literals;
using bv::Duration;

// Deterministic noise, a little past full scale so that sums clip.
ClipRef noiseClip(const std::string& name, size_t frames, uint32_t seed) {
  // The generator is seeded on each call, so the same seed and frame count give the same samples
  // again. A difference found once can therefore be replayed by seed.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-1.1, 1.1);
  auto c = std::make_shared<bv::AudioClip>();
  c->name = name;
  c->samples.resize(frames);
  // A braced list evaluates its items left to right, so the first channel takes the first draw. As
  // plain function arguments the two draws could come in either order.
  for (auto& f : c->samples) f = Frame{value(rng), value(rng)};
  return c;
}

// Folders on disk for the playlists (the engine lists them), the clips the
// decoders return, and the names the operations pick from.
struct World {
  TempDir dir;
  // What the reference works from: clips maps a path to its decoded clip, and folders maps a
  // folder to its sorted playlist. A path listed in a playlist but absent from clips stands for a
  // file that does not decode.
  ReferenceMixer::Files files;
  std::vector<std::string> folders;     // playlists, an empty one and a missing one
  std::vector<std::string> singles;     // files to play as music
  std::vector<std::string> wn2Paths;    // files to loop as WN2 ...
  std::vector<std::string> wn2Names;    // ... and the names they are given
  std::vector<std::string> yieldNames;  // media-relative names of started music
  std::vector<std::string> yieldPaths;  // paths of started WN2 files
  std::vector<std::string> voicePaths;  // voice files, one of them undecodable
  std::vector<ClipRef> voiceClips;      // decoded voice
  std::vector<ClipRef> instantClips;    // decoded instant parts (never empty)

  World() {
    // One counter runs through the whole constructor, and each clip made takes the next value, so
    // no two generated clips share their noise. Undecodable entries take none: the seven Music
    // files use seeds 1 to 6, and Short starts at 7. Inserting a file shifts the noise of the
    // clips after it.
    uint32_t seed = 1;
    // A playlist folder with one undecodable file (c.mp3), an empty track,
    // a long one (two seconds and a bit: room to seek), files that are not
    // playable and a folder with a playable name.
    std::string music = addFolder("Music",
                                  {{"a.mp3", 37},
                                   {"B.wav", 53},
                                   {"c.mp3", -1},
                                   {"empty.wav", 0},
                                   {"long.mp3", 2 * 44100 + 300},
                                   {"track10.mp3", 19},
                                   {"track2.mp3", 11}},
                                  seed);
    // This folder and the text file are made after addFolder has recorded the expected playlist,
    // so they exist on disk but not in the reference's list. An engine that lists either of them
    // gives a different playlist.
    bv::fs::mkdirAll(bv::fs::joinPath(music, "x.mp3"));
    writeAll(bv::fs::joinPath(music, "notes.txt"), "x");
    // Tracks of a few frames: many track changes in one pull.
    std::string shortOnes =
        addFolder("Short", {{"1.wav", 3}, {"2.wav", 1}, {"3.mp3", 0}, {"4.mp3", 5}}, seed);
    std::string noise = addFolder("WhiteNoise", {{"rain.wav", 29}, {"wind.wav", 41}}, seed);
    std::string empty = addFolder("Empty", {}, seed);
    // The folder holds a file, yet its recorded playlist is empty. This differs from Gone below,
    // which is not created here and has no entry in files.folders at all.
    writeAll(bv::fs::joinPath(empty, "notes.txt"), "x");
    folders = {music, shortOnes, noise, empty, dir.file("Gone")};

    auto in = [](const std::string& folder, const std::string& name) {
      return bv::fs::joinPath(folder, name);
    };
    // Besides ordinary tracks the list holds one file that does not decode (c.mp3) and one that
    // decodes to no frames (empty.wav), so failed starts and instant ends are drawn too.
    singles = {in(music, "a.mp3"),     in(music, "long.mp3"),  in(music, "c.mp3"),
               in(music, "empty.wav"), in(shortOnes, "2.wav"), in(noise, "rain.wav")};
    wn2Paths = {in(noise, "rain.wav"), in(noise, "wind.wav"), in(music, "a.mp3"),
                in(music, "c.mp3"), in(music, "empty.wav")};
    // Matched with wn2Paths by index: one drawn number selects both the path and the name. The two
    // lists must keep the same length and order. The second name differs from its file in case and
    // in the slash, to exercise name comparison.
    wn2Names = {"WhiteNoise/rain.wav", "whitenoise\\wind.wav", "Music/a.mp3", "Music/c.mp3",
                "Music/empty.wav"};
    // Spellings that test how names are matched: empty, exact, padded with a space and slashes in
    // another case, and a folder without a file.
    yieldNames = {"", "Music/a.mp3", "WhiteNoise/rain.wav", " /WHITENOISE/wind.wav/", "WhiteNoise"};
    // The second path reaches wind.wav by way of a "." part and in another case, so a plain string
    // comparison with the started path would not match.
    yieldPaths = {in(noise, "rain.wav"), noise + "/./WIND.wav", in(music, "a.mp3")};

    std::string voice = dir.file("voice");
    auto addVoice = [&](const std::string& name, int frames) {
      std::string path = in(voice, name);
      // The path is recorded before the check on frames, so missing.mp3 can be drawn by path
      // although it has no clip. That leaves five voicePaths but four voiceClips, and an index
      // into one list is not valid for the other.
      voicePaths.push_back(path);
      if (frames < 0) return;
      ClipRef clip = noiseClip(name, static_cast<size_t>(frames), seed++);
      // Voice files are not written to disk; their paths matter only as keys, here and in the
      // table that load() fills.
      files.clips[path] = clip;
      voiceClips.push_back(clip);
    };
    addVoice("track1.mp3", 23);
    addVoice("track2.mp3", 5);
    addVoice("chime.wav", 61);
    addVoice("empty.wav", 0);
    addVoice("missing.mp3", -1);
    // The third part is the very clip object of track1.mp3, so one clip can be queued both as an
    // instant part and as ordinary voice. The three have 17, 7 and 23 frames.
    instantClips = {noiseClip("instant-1.mp3", 17, seed++), noiseClip("instant-2.mp3", 7, seed++),
                    voiceClips[0]};
  }

  // A folder of files (frames < 0: on disk but undecodable); its playlist
  // is the decodable and undecodable files in byte order.
  std::string addFolder(const std::string& name,
                        const std::vector<std::pair<std::string, int>>& entries, uint32_t& seed) {
    std::string folder = dir.file(name);
    bv::fs::mkdirAll(folder);
    std::vector<std::string> playlist;
    for (const auto& [file, frames] : entries) {
      std::string path = bv::fs::joinPath(folder, file);
      // The content is a placeholder: the file only has to exist for the engine's listing. The
      // samples come from files.clips, which load() also puts in the engine's table.
      writeAll(path, "x");
      playlist.push_back(path);
      if (frames >= 0) files.clips[path] = noiseClip(file, static_cast<size_t>(frames), seed++);
    }
    // Strings compare byte by byte, so capitals come before small letters and digits are not read
    // as numbers: B.wav comes before a.mp3, and track10.mp3 before track2.mp3.
    std::sort(playlist.begin(), playlist.end());
    files.folders[folder] = playlist;
    return folder;
  }

  void load(ClipTable& table) const {
    // The engine's table gets the same path and clip pairs as the reference's files. An
    // undecodable file has no pair, so it is missing for both.
    for (const auto& [path, clip] : files.clips) table.add(path, clip);
  }
};

// ---------------------------------------------------------------- operations

enum class Kind {
  // Must stay first, with value 0: randomOp draws pulls separately and picks the other kinds from
  // 1 upwards.
  kRead,
  kEnqueueClip,
  kEnqueueSequence,
  kEnqueueDecoded,
  kInstant,
  kEmergency,
  kPauseVoice,
  kResumeVoice,
  kStopCurrentVoice,
  kStopVoiceAll,
  kPlaySingle,
  kPlayFolder,
  kPlayWN2,
  kNext,
  kPrevious,
  kSeek,
  kPauseMusic,
  kStopMusic,
  kStopWN2,
  kSetVolumes,
  kSetWNVolume,
  kSetWN2Volume,
  kSetWNVolumes,
  kSetEnabled,
  kStopAll,
  kStopBackground,
  kStopBackgroundFor,
  kScheduleVolumes,
  kClearScheduleMix,
  kArmUpdate,
  kDisarmUpdate,
  kYieldWN2,
  kYieldMusic,
  // Must stay last, since randomOp uses it as the upper bound. A new kind goes before it and needs
  // a case in apply(), a text in describe() or plainName(), and a case in namesFor() if it picks a
  // single name.
  kCount
};

// Gaps and lead-ins: none, negative, almost two frames, a few frames, an
// odd nanosecond count, a longer pause.
const Duration kGaps[] = {0ns, -5ms, 45us, 3ms, 1234567ns, 20ms};

// One operation. Its fields mean what describe() says for its kind;
// generations are relative (0: the current one, 1: the one before), so an
// operation keeps its meaning when others are removed around it.
struct Op {
  Kind kind = Kind::kRead;
  // Indices into one of World's lists, chosen by the kind. The exception is kScheduleVolumes,
  // which keeps its third level here and may hold -1, so it must not be used as an index there.
  std::vector<int> items;  // paths or clips
  // randomOp fills these for kinds that do not use them as well; describe() and apply() read only
  // what the kind needs. For the voice kinds with a gap, a is an index into kGaps and not a time.
  // For kInstant b is a second such index, and for the generation kinds it is the distance back.
  int64_t a = 0, b = 0, c = 0;
  bool flag = false;
};

std::string generationText(int64_t delta) {
  return delta == 0 ? "current generation" : "previous generation";
}

// The operations without arguments, by name.
const char* plainName(Kind kind) {
  // Built once, on the first call. A kind missing here prints as "?", which shows that describe()
  // has no case for it either.
  static const std::map<Kind, const char*> names = {
      {Kind::kPauseVoice, "PauseVoice"},
      {Kind::kResumeVoice, "ResumeVoice"},
      {Kind::kStopCurrentVoice, "StopCurrentVoice"},
      {Kind::kStopVoiceAll, "StopVoiceAll"},
      {Kind::kNext, "Next"},
      {Kind::kPrevious, "Previous"},
      {Kind::kPauseMusic, "PauseMusic"},
      {Kind::kStopMusic, "StopMusic"},
      {Kind::kStopWN2, "StopWN2"},
      {Kind::kStopAll, "StopAll"},
      {Kind::kStopBackground, "StopBackground"},
      {Kind::kArmUpdate, "ArmUpdateIfIdle"},
      {Kind::kDisarmUpdate, "DisarmUpdate"},
  };
  auto it = names.find(kind);
  return it == names.end() ? "?" : it->second;
}

std::string describe(const World& w, const Op& op) {
  std::ostringstream s;
  auto base = [](const std::string& p) { return bv::fs::baseName(p); };
  // The suffix is right because kGaps takes 1234567ns without a cast, which chrono allows only if
  // Duration can hold single nanoseconds. The -5ms gap prints as -5000000ns.
  auto gap = [](int64_t i) { return std::to_string(kGaps[i].count()) + "ns"; };
  auto list = [&](const std::vector<ClipRef>& pool) {
    std::string out;
    for (int i : op.items) out += (out.empty() ? "" : ", ") + pool[static_cast<size_t>(i)]->name;
    return "[" + out + "]";
  };
  switch (op.kind) {
    case Kind::kRead:
      s << "Read(" << op.a << " bytes)";
      break;
    case Kind::kEnqueueClip:
      s << "enqueueClip(" << base(w.voicePaths[op.items[0]]) << ", gap " << gap(op.a) << ")";
      break;
    case Kind::kEnqueueSequence: {
      std::string paths;
      for (int i : op.items) paths += (paths.empty() ? "" : ", ") + base(w.voicePaths[i]);
      s << "enqueueSequenceForGeneration([" << paths << "], gap " << gap(op.a) << ", "
        << (op.flag ? "ahead" : "behind") << ", " << generationText(op.b)
        << (op.c ? ", with callback" : "") << ")";
      break;
    }
    case Kind::kEnqueueDecoded:
      s << "enqueueDecodedSequence(" << list(w.voiceClips) << ", gap " << gap(op.a) << ", "
        << (op.flag ? "ahead" : "behind") << ", " << generationText(op.b)
        << (op.c ? ", with callback" : "") << ")";
      break;
    case Kind::kInstant:
      s << "instant block(" << list(w.instantClips) << ", gap " << gap(op.a) << ", lead-in "
        << gap(op.b) << ")";
      break;
    case Kind::kEmergency:
      s << "StartEmergencyVoice(" << base(w.voicePaths[op.items[0]]) << ")";
      break;
    case Kind::kPlaySingle:
      s << "playSingleMusicForGeneration(" << w.singles[op.items[0]] << ", "
        << (op.flag ? "loop" : "once") << ", " << generationText(op.b) << ", "
        << (op.c ? "keep current" : "move on") << ")";
      break;
    case Kind::kPlayFolder:
      s << "playFolderForGeneration(" << w.folders[op.items[0]] << ", "
        << (op.flag ? "random" : "by name") << ", " << generationText(op.b) << ", "
        << (op.c ? "keep current" : "move on") << ")";
      break;
    case Kind::kPlayWN2:
      s << "playWN2ForGeneration(" << w.wn2Paths[op.items[0]] << ", \"" << w.wn2Names[op.items[0]]
        << "\", " << generationText(op.b) << ", " << (op.c ? "keep current" : "move on") << ")";
      break;
    case Kind::kSeek:
      s << "Seek(" << op.a << ")";
      break;
    case Kind::kSetVolumes:
      s << "SetVolumes(" << op.a << ", " << op.b << ", " << op.c << ")";
      break;
    case Kind::kSetWNVolume:
      s << "SetWNVolume(" << op.a << ")";
      break;
    case Kind::kSetWN2Volume:
      s << "SetWN2Volume(" << op.a << ")";
      break;
    case Kind::kSetWNVolumes:
      s << "SetWNVolumes(" << op.a << ", " << op.b << ")";
      break;
    case Kind::kSetEnabled:
      s << "SetEnabled(" << (op.flag ? "true" : "false") << ")";
      break;
    case Kind::kStopBackgroundFor:
      s << "StopBackgroundForGeneration(" << generationText(op.b) << ")";
      break;
    case Kind::kScheduleVolumes:
      // The three levels sit in a, c and items[0], because b is taken by the generation. The order
      // here must stay that of the call in apply().
      s << "SetScheduleVolumesForGeneration(" << generationText(op.b) << ", " << op.a << ", "
        << op.c << ", " << op.items[0] << ")";
      break;
    case Kind::kClearScheduleMix:
      s << "ClearScheduleMixForGeneration(" << generationText(op.b) << ")";
      break;
    case Kind::kYieldWN2:
      s << "yieldWN2ToMusic(\"" << w.yieldNames[op.items[0]] << "\")";
      break;
    case Kind::kYieldMusic:
      s << "yieldMusicToWN2(" << w.yieldPaths[op.items[0]] << ")";
      break;
    default:
      s << plainName(op.kind) << "()";
      break;
  }
  return s.str();
}

// How many names an operation of one name picks from (0: it takes none).
size_t namesFor(const World& w, Kind kind) {
  switch (kind) {
    case Kind::kEnqueueClip:
    case Kind::kEmergency:
      return w.voicePaths.size();
    case Kind::kPlaySingle:
      return w.singles.size();
    case Kind::kPlayFolder:
      return w.folders.size();
    case Kind::kPlayWN2:
      // This size also bounds the index into wn2Names.
      return w.wn2Paths.size();
    case Kind::kYieldWN2:
      return w.yieldNames.size();
    case Kind::kYieldMusic:
      return w.yieldPaths.size();
    default:
      // Kinds that take a list of clips or paths end up here too. Their items start empty and
      // randomOp fills them in its own switch.
      return 0;
  }
}

// A random operation; reads and the layers' starts come most often.
Op randomOp(std::mt19937_64& rng, const World& w) {
  // The number n must not be 0, since it is the divisor. World's lists that are drawn from all
  // hold something.
  auto pick = [&](size_t n) { return static_cast<int>(rng() % n); };
  auto chance = [&](int percent) { return pick(100) < percent; };
  // The ends of the range are favoured: a quarter of the draws give 0, a quarter give top, and the
  // rest are spread over 0 to top, both included.
  auto level = [&](int64_t top) -> int64_t {
    int r = pick(4);
    return r == 0 ? 0 : r == 1 ? top : static_cast<int64_t>(rng() % static_cast<uint64_t>(top + 1));
  };
  Op op;
  int r = pick(100);
  if (r < 35) {
    op.kind = Kind::kRead;
    // One pull in ten asks for no frames, three for 1 to 64, four for 64 to 1063 and two for 1000
    // to 3999. Small pulls stop inside short clips and gaps, large ones run across several of
    // them.
    int size = pick(10);
    int64_t frames = size < 1   ? 0
                     : size < 4 ? 1 + pick(64)
                     : size < 8 ? 64 + pick(1000)
                                : 1000 + pick(3000);
    // A frame is 4 bytes. About one pull in seven adds 1 to 3 bytes, so the buffer ends inside a
    // frame: 10 frames and 3 bytes make 43. With no frames this gives a buffer shorter than a
    // single frame.
    op.a = frames * 4 + (chance(15) ? 1 + pick(3) : 0);
    return op;
  }
  // The remaining 65 percent is spread evenly over the 32 kinds after kRead, about 2 percent each.
  op.kind = static_cast<Kind>(1 + pick(static_cast<size_t>(Kind::kCount) - 1));
  // These draws are made for every kind but kRead, and the switch below then replaces those that
  // need another range. The number and order of draws decide what a seed means, so changing them
  // makes a reported seed produce another sequence.
  op.a = pick(std::size(kGaps));
  // 15 percent of the operations name the previous generation, so the refusal of outdated requests
  // is compared as well.
  op.b = chance(85) ? 0 : 1;
  op.c = chance(50);
  op.flag = chance(50);
  if (size_t n = namesFor(w, op.kind)) op.items = {pick(n)};
  switch (op.kind) {
    case Kind::kEnqueueSequence:
    case Kind::kEnqueueDecoded:
    case Kind::kInstant: {
      size_t pool = op.kind == Kind::kEnqueueSequence  ? w.voicePaths.size()
                    : op.kind == Kind::kEnqueueDecoded ? w.voiceClips.size()
                                                       : w.instantClips.size();
      int n = op.kind == Kind::kInstant ? 1 + pick(3) : pick(4);  // none: refused
      // The same index can come up twice, so a sequence may repeat a clip.
      for (int i = 0; i < n; i++) op.items.push_back(pick(pool));
      // An instant block has no generation, so b is drawn again as the gap index of its lead-in.
      // Every other kind in this case keeps its generation distance.
      op.b = op.kind == Kind::kInstant ? pick(std::size(kGaps)) : op.b;
      op.flag = chance(25);  // ahead
      break;
    }
    case Kind::kSeek:
      // Gives -1, 0, 1 or 2, so a negative position is tried too.
      op.a = pick(4) - 1;
      break;
    case Kind::kSetVolumes:
      op.a = level(100);
      op.b = level(100);
      op.c = level(255);
      break;
    case Kind::kSetWNVolume:
    case Kind::kSetWN2Volume:
      op.a = level(100);
      break;
    case Kind::kSetWNVolumes:
      op.a = level(100);
      op.b = level(100);
      break;
    case Kind::kSetEnabled:
      op.flag = chance(70);
      break;
    case Kind::kScheduleVolumes:
      // Each of the three levels is -1 in one draw out of five, independently of the others, so
      // mixtures of -1 and ordinary levels occur.
      op.a = chance(20) ? -1 : level(100);
      op.c = chance(20) ? -1 : level(255);
      op.items = {chance(20) ? -1 : static_cast<int>(level(100))};
      break;
    default:
      break;
  }
  return op;
}

// ---------------------------------------------------------------- applying

// The completion callbacks one player ran, with the operation that ran them.
struct DoneLog {
  // runBoth() sets this before each operation. A callback reads it when it runs, and so records
  // the operation that completed the sequence and not the one that queued it.
  size_t op = 0;
  std::vector<std::string> events;
};

// The overloads of generationOf() and queueInstant() cover the calls that the two players offer
// under different names, so that apply() can be one template for both.
uint64_t generationOf(AudioEngine& e) {
  return e.counters().playGeneration;
}
uint64_t generationOf(ReferenceMixer& r) {
  return r.playGeneration();
}
void queueInstant(AudioEngine& e, const std::vector<ClipRef>& c, Duration gap, Duration leadIn) {
  bv::AudioEngineTestAccess::queueInstant(e, c, gap, leadIn);
}
void queueInstant(ReferenceMixer& r, const std::vector<ClipRef>& c, Duration gap, Duration leadIn) {
  r.queueInstant(c, gap, leadIn);
}

std::string outcome(const bv::Error& e) {
  return e ? "error: " + e.message() : "ok";
}
std::string outcome(bool b) {
  return b ? "true" : "false";
}
std::string outcome(const bv::Result<uint64_t>& r) {
  // The number is part of the compared answer, so both players must count generations alike, not
  // just agree on success.
  return r.err ? outcome(r.err) : "generation " + std::to_string(r.value());
}

// Applies op to a player (the engine or the reference): its answer as text,
// and for a pull the bytes of the whole buffer.
template <class P>
std::string apply(P& p, const World& w, const Op& op, DoneLog& log, std::vector<uint8_t>& bytes) {
  // Taken from the player's own counter at the moment of the call. If the counter is at 0, going
  // back by 1 wraps to the largest uint64_t, which is still not the current generation.
  auto gen = [&] { return generationOf(p) - static_cast<uint64_t>(op.b); };
  auto rule = [&] { return op.c ? GenerationRule::kKeepCurrent : GenerationRule::kMoveOn; };
  auto place = [&] { return op.flag ? VoicePlace::kAhead : VoicePlace::kBehind; };
  auto done = [&]() -> bv::DoneFunc {
    if (!op.c) return nullptr;
    // The number of the queueing operation is copied, while the log is held by reference. The log
    // must therefore outlive the player that keeps the callback. A sequence queued by operation 3
    // and finished by the pull in operation 7 logs "sequence of operation 3 done in operation 7".
    return [&log, from = log.op] {
      log.events.push_back("sequence of operation " + std::to_string(from) + " done in operation " +
                           std::to_string(log.op));
    };
  };
  auto pickClips = [&](const std::vector<ClipRef>& pool) {
    std::vector<ClipRef> out;
    for (int i : op.items) out.push_back(pool[static_cast<size_t>(i)]);
    return out;
  };
  switch (op.kind) {
    case Kind::kRead: {
      // Filling the buffer first makes unwritten bytes visible: they stay 0xEE and no old data
      // from the previous pull remains. Since the whole buffer is compared, a player that writes
      // past the count it returns is noticed too.
      bytes.assign(static_cast<size_t>(op.a), 0xEE);
      auto [n, err] = p.Read(bytes.data(), bytes.size());
      return "read " + std::to_string(n) + " " + outcome(err);
    }
    case Kind::kEnqueueClip:
      return outcome(p.enqueueClip(w.voicePaths[op.items[0]], kGaps[op.a]));
    case Kind::kEnqueueSequence: {
      std::vector<std::string> paths;
      for (int i : op.items) paths.push_back(w.voicePaths[static_cast<size_t>(i)]);
      return outcome(p.enqueueSequenceForGeneration(paths, kGaps[op.a], place(), gen(), done()));
    }
    case Kind::kEnqueueDecoded:
      return outcome(
          p.enqueueDecodedSequence(pickClips(w.voiceClips), kGaps[op.a], place(), gen(), done()));
    case Kind::kInstant:
      queueInstant(p, pickClips(w.instantClips), kGaps[op.a], kGaps[op.b]);
      // Queueing returns nothing, so the text is constant. As with the empty answers below, a
      // difference in effect must show in the status, the callbacks or a later pull.
      return "queued";
    case Kind::kEmergency:
      return outcome(p.StartEmergencyVoice(w.voicePaths[op.items[0]]));
    case Kind::kPauseVoice:
      p.PauseVoice();
      return "";
    case Kind::kResumeVoice:
      return outcome(p.ResumeVoice());
    case Kind::kStopCurrentVoice:
      p.StopCurrentVoice();
      return "";
    case Kind::kStopVoiceAll:
      p.StopVoiceAll();
      return "";
    case Kind::kPlaySingle:
      return outcome(p.playSingleMusicForGeneration(
          w.singles[op.items[0]], op.flag ? Repeat::kLoop : Repeat::kOnce, gen(), rule()));
    case Kind::kPlayFolder:
      return outcome(p.playFolderForGeneration(
          w.folders[op.items[0]], op.flag ? PlaylistOrder::kRandom : PlaylistOrder::kByName, gen(),
          rule()));
    case Kind::kPlayWN2:
      return outcome(
          p.playWN2ForGeneration(w.wn2Paths[op.items[0]], w.wn2Names[op.items[0]], gen(), rule()));
    case Kind::kNext:
      return outcome(p.Next());
    case Kind::kPrevious:
      return outcome(p.Previous());
    case Kind::kSeek:
      return outcome(p.Seek(op.a));
    case Kind::kPauseMusic:
      p.PauseMusic();
      return "";
    case Kind::kStopMusic:
      p.StopMusic();
      return "";
    case Kind::kStopWN2:
      p.StopWN2();
      return "";
    case Kind::kSetVolumes:
      p.SetVolumes(op.a, op.b, op.c);
      return "";
    case Kind::kSetWNVolume:
      p.SetWNVolume(op.a);
      return "";
    case Kind::kSetWN2Volume:
      p.SetWN2Volume(op.a);
      return "";
    case Kind::kSetWNVolumes:
      p.SetWNVolumes(op.a, op.b);
      return "";
    case Kind::kSetEnabled:
      p.SetEnabled(op.flag);
      return "";
    case Kind::kStopAll:
      p.StopAll();
      return "";
    case Kind::kStopBackground:
      return outcome(p.StopBackground());
    case Kind::kStopBackgroundFor:
      return outcome(p.StopBackgroundForGeneration(gen()));
    case Kind::kScheduleVolumes:
      // The third level comes from items[0]; see randomOp, which stores it there.
      return outcome(p.SetScheduleVolumesForGeneration(gen(), op.a, op.c, op.items[0]));
    case Kind::kClearScheduleMix:
      return outcome(p.ClearScheduleMixForGeneration(gen()));
    case Kind::kArmUpdate:
      return outcome(p.ArmUpdateIfIdle());
    case Kind::kDisarmUpdate:
      p.DisarmUpdate();
      return "";
    case Kind::kYieldWN2:
      p.yieldWN2ToMusic(w.yieldNames[op.items[0]]);
      return "";
    case Kind::kYieldMusic:
      p.yieldMusicToWN2(w.yieldPaths[op.items[0]]);
      return "";
    case Kind::kCount:
      break;
  }
  return "";
}

// What the status shows of a player.
template <class P>
std::string statusOf(P& p) {
  // The status holds no volumes, so a wrong level shows only in the bytes of a pull that has
  // something to play.
  bv::MusicInfoResult m = p.MusicInfo();
  bv::VoiceInfoResult v = p.VoiceInfo();
  bv::WN2InfoResult n = p.WN2Info();
  std::ostringstream s;
  s << "music{" << m.name << " " << m.positionSeconds << "/" << m.totalSeconds
    << " paused=" << m.paused << " folder=" << m.folder << " auto=" << m.autoPlay
    << " loaded=" << m.loaded << " random=" << m.random << " playing=" << p.MusicPlaying()
    << "} voice{active=" << v.active << " paused=" << v.paused << " track=" << v.track
    << " playing=" << p.VoicePlaying() << "} wn2{" << n.playing << " " << n.folder << "}";
  return s.str();
}

// A listing error's text comes from the file system: the reference knows
// only how it starts.
bool sameAnswer(const std::string& reference, const std::string& engine) {
  if (reference == engine) return true;
  // The match is loose in one direction only: a reference answer that ends in ": " accepts any
  // engine answer that begins with it. "error: list: " accepts "error: list: not found", but not
  // the other way round.
  return reference.size() > 2 && reference.ends_with(": ") && engine.starts_with(reference);
}

std::string firstDifferentFrame(const std::vector<uint8_t>& ref, const std::vector<uint8_t>& got) {
  size_t i = 0;
  while (i < ref.size() && i < got.size() && ref[i] == got[i]) i++;
  std::ostringstream s;
  s << "the bytes differ from byte " << i << " (frame " << i / 4 << ") of " << ref.size();
  // Reads a signed 16-bit sample, low byte first: the bytes 00 80 give -32768. A sample cut off by
  // the end of the buffer prints as "-".
  auto sample = [](const std::vector<uint8_t>& b, size_t at) {
    if (at + 1 >= b.size()) return std::string("-");
    return std::to_string(static_cast<int16_t>(b[at] | (b[at + 1] << 8)));
  };
  // Rounds down to the start of the frame, so both channels are shown whichever one differs: byte
  // 11 belongs to frame 2, whose samples start at bytes 8 and 10.
  size_t f = i / 4 * 4;
  s << ": reference (" << sample(ref, f) << "," << sample(ref, f + 2) << "), engine ("
    << sample(got, f) << "," << sample(got, f + 2) << ")";
  return s.str();
}

struct Divergence {
  size_t op = 0;  // index of the first operation after which the two differ
  std::string what;
};

struct RunStart {
  TimePoint clockStart;
  // Given to the reference only. With the default the two players are expected to agree; the
  // second test changes it to force a difference.
  bv::Volumes referenceStart = bv::kDefaultVolumes;
};

// Applies ops to a fresh engine and a fresh reference; the first difference.
std::optional<Divergence> runBoth(const World& w, const std::vector<Op>& ops, const RunStart& run) {
  FakeClock clock(run.clockStart);
  // Declared before the players, so destroyed after them: callbacks still held by a player refer
  // to these logs.
  DoneLog engineLog, referenceLog;
  EngineRig rig(clock);
  w.load(rig.table);
  ReferenceMixer ref(w.files, clock, run.referenceStart);
  ref.SetEnabled(true);
  std::vector<uint8_t> engineBytes, referenceBytes;
  for (size_t i = 0; i < ops.size(); i++) {
    // Must come before apply(), because callbacks may run inside it and read this index.
    engineLog.op = referenceLog.op = i;
    std::string got = apply(*rig, w, ops[i], engineLog, engineBytes);
    std::string want = apply(ref, w, ops[i], referenceLog, referenceBytes);
    if (!sameAnswer(want, got))
      return Divergence{i, "answer: reference " + want + ", engine " + got};
    // Only a pull rewrites the buffers; after other operations they still hold the last pull,
    // which has already been compared.
    if (ops[i].kind == Kind::kRead && engineBytes != referenceBytes) {
      return Divergence{i, firstDifferentFrame(referenceBytes, engineBytes)};
    }
    // The lists grow over the whole run and were equal after the previous operation, so a mismatch
    // arose in this one. The last entries are therefore the useful ones to print.
    if (engineLog.events != referenceLog.events) {
      std::string e = engineLog.events.empty() ? "none" : engineLog.events.back();
      std::string r = referenceLog.events.empty() ? "none" : referenceLog.events.back();
      return Divergence{i, "callbacks: reference " + std::to_string(referenceLog.events.size()) +
                               " (last: " + r + "), engine " +
                               std::to_string(engineLog.events.size()) + " (last: " + e + ")"};
    }
    // Checked after every operation, not only pulls, so a wrong state is caught where it arises
    // and not when it first becomes audible.
    std::string engineStatus = statusOf(*rig), referenceStatus = statusOf(ref);
    if (engineStatus != referenceStatus) {
      return Divergence{i, "status: reference " + referenceStatus + ", engine " + engineStatus};
    }
  }
  return std::nullopt;
}

// The shortest list found by dropping operations, in ever smaller runs,
// while the difference stays; the operations after the first difference go
// first.
std::vector<Op> shrink(const World& w, std::vector<Op> ops, const RunStart& run) {
  auto first = runBoth(w, ops, run);
  if (!first) return ops;
  // The operation that showed the difference is kept: if it has index 9, ten operations remain.
  ops.resize(first->op + 1);
  for (size_t chunk : {16, 8, 4, 2, 1}) {
    bool removed = true;
    // A pass is repeated until it removes nothing, because dropping a later run can make an
    // earlier one unnecessary. Large runs come first, as they save the most reruns. After the last
    // pass with size 1 no single operation can be dropped, though a quite different list might
    // still be shorter.
    while (removed) {
      removed = false;
      for (size_t at = 0; at + chunk <= ops.size();) {
        std::vector<Op> fewer = ops;
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(at),
                    fewer.begin() + static_cast<std::ptrdiff_t>(at + chunk));
        // Any difference counts, not necessarily the one first found, so the final report may
        // describe another symptom than the full sequence showed.
        if (runBoth(w, fewer, run)) {
          ops = std::move(fewer);
          removed = true;
        } else {
          // Moves on only when the run had to stay. After a removal the following operations have
          // slid into this position and are tried next.
          at++;
        }
      }
    }
  }
  return ops;
}

std::string report(const World& w, uint64_t seed, const std::vector<Op>& ops, const RunStart& run) {
  std::ostringstream s;
  // The list is run again, since shrinking may have changed both the place and the kind of the
  // difference.
  auto d = runBoth(w, ops, run);
  s << "seed " << seed << " (rerun with BV_REFERENCE_SEED=" << seed << "); clock at "
    << run.clockStart.time_since_epoch().count() << "; shortest operation list (" << ops.size()
    << "):\n";
  for (size_t i = 0; i < ops.size(); i++) s << "  " << i << ": " << describe(w, ops[i]) << "\n";
  if (d) s << "after operation " << d->op << ": " << d->what;
  return s.str();
}

// Operations are drawn one after the other, so a larger number keeps the earlier ones of each seed
// and appends to them.
constexpr size_t kOpsPerSequence = 48;

std::vector<Op> sequenceFor(const World& w, uint64_t seed, RunStart& run) {
  // The clock start is the first draw and the operations follow from the same generator. The
  // sequence also depends on the sizes of World's lists: adding a name there changes what existing
  // seeds produce. The start lies below 2^60 nanoseconds, about 36 years after the epoch, and so
  // fits an int64_t.
  std::mt19937_64 rng(seed);
  // The clock stands still during a sequence: the random playlist step is
  // the same at every change, but differs from seed to seed.
  run.clockStart = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(rng() % (int64_t{1} << 60)))));
  std::vector<Op> ops;
  for (size_t i = 0; i < kOpsPerSequence; i++) ops.push_back(randomOp(rng, w));
  return ops;
}

uint64_t envNumber(const char* name, uint64_t fallback) {
  // An unset and an empty variable both give the fallback. Text that does not start with a number
  // is read as 0 by strtoull.
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(AudioReference, RandomOperationSequencesGiveTheReferenceBytes) {
  // Built once for all seeds; the runs take it as const, so one sequence cannot change the files
  // or clips of the next.
  World w;
  // 0 stands for "no seed given", which is why the default range starts at 1.
  uint64_t only = envNumber("BV_REFERENCE_SEED", 0);
  uint64_t count = only ? 1 : envNumber("BV_REFERENCE_SEQUENCES", 3000);
  uint64_t from = only ? only : 1;
  for (uint64_t seed = from; seed < from + count; seed++) {
    RunStart run;
    std::vector<Op> ops = sequenceFor(w, seed, run);
    // Shrinking takes many reruns, so it is done only for a sequence that is known to differ.
    if (!runBoth(w, ops, run)) continue;
    ADD_FAILURE() << report(w, seed, shrink(w, ops, run), run);
    return;  // one report is enough to work on
  }
}

// The check itself: a reference that starts at another voice volume than
// the engine is caught, and the report comes down to the two operations
// that show it (something voiced, then a pull).
TEST(AudioReference, ADifferenceIsFoundAndShrunkToItsCause) {
  World w;
  bv::Volumes louder = bv::kDefaultVolumes;
  // One step is the smallest change of the level, so this also shows that the byte comparison
  // notices slight differences.
  louder.tts++;
  // A sequence may pull no voiced audio at all, and then the changed level has no effect. Several
  // seeds are tried until one shows it.
  for (uint64_t seed = 1; seed <= 50; seed++) {
    RunStart run;
    std::vector<Op> ops = sequenceFor(w, seed, run);
    run.referenceStart = louder;
    if (!runBoth(w, ops, run)) continue;
    std::vector<Op> shortest = shrink(w, ops, run);
    // Has to be an ASSERT: the next line reads shortest[1], which must exist.
    ASSERT_EQ(shortest.size(), 2u) << report(w, seed, shortest, run);
    EXPECT_EQ(shortest[1].kind, Kind::kRead) << report(w, seed, shortest, run);
    EXPECT_TRUE(runBoth(w, shortest, run));
    // The counter-check: with equal volumes the same two operations agree, so the difference came
    // from the volume alone and not from the operations.
    run.referenceStart = bv::kDefaultVolumes;
    EXPECT_FALSE(runBoth(w, shortest, run));
    return;
  }
  // Reached only if all 50 sequences gave no difference, in which case the check has proved
  // nothing and must not pass.
  FAIL() << "no sequence voiced anything";
}

}  // namespace
}  // namespace bvtest
