/*
 * Carries the time window and the volumes between a configuration record and a small JSON file in
 * its data folder. Both directions pass through PortableSettings, whose fields are paired with the
 * JSON names by position. Loading accepts the file as a whole or fails: nothing reaches the
 * returned record until names, types, trailing text and ranges have been checked.
 */
#include "config/portable_settings.h"

#include <array>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace bv {

namespace {

constexpr const char* kSettingsFile = "settings.json";

// The members of the settings file, in their order.
constexpr std::array<const char*, 8> kMembers = {"format_version", "start_minute", "end_minute",
                                                 "tts_vol",        "mp3_vol",      "duck_vol",
                                                 "wn_volume",      "wn2_volume"};

struct PortableSettings {
  int version = 1;
  int startMinute = 0;
  int endMinute = 0;
  int ttsVolume = 0;
  int musicVolume = 0;
  int duckVolume = 0;
  int wnVolume = 0;
  int wn2Volume = 0;

  // The order must match kMembers index by index; a swap would still compile and exchange two
  // settings. The pointers lead into this object and are valid only while it lives.
  std::array<int*, 8> fields() {
    return {&version,     &startMinute, &endMinute, &ttsVolume,
            &musicVolume, &duckVolume,  &wnVolume,  &wn2Volume};
  }
};

PortableSettings fromConfig(const Config& c) {
  // Filled by position, so a reordered declaration in PortableSettings must be followed here.
  return {1,          c.startMinute, c.endMinute, c.ttsVolume, c.musicVolume, c.duckVolume,
          c.wnVolume, c.wn2Volume};
}

bool inRange(int v, int lo, int hi) {
  return v >= lo && v <= hi;
}

// Minutes count within one day, 0 to 1439. The start may be later than the end (1320 and 360
// pass), but equal values are refused, which includes 0 and 0. The duck volume alone runs to 255.
bool valid(const PortableSettings& s) {
  return s.version == 1 && inRange(s.startMinute, 0, 1439) && inRange(s.endMinute, 0, 1439) &&
         s.startMinute != s.endMinute && inRange(s.ttsVolume, 0, 100) &&
         inRange(s.musicVolume, 0, 100) && inRange(s.duckVolume, 0, 255) &&
         inRange(s.wnVolume, 0, 100) && inRange(s.wn2Volume, 0, 100);
}

// A member name the record knows, matched as the decoder matches members
// (an exact match first, then ignoring letter case).
bool knownMember(const std::string& key) {
  for (const char* m : kMembers) {
    if (equalFoldAscii(key, m)) return true;
  }
  return false;
}

}  // namespace

Result<Config> loadPortableSettings(const Config& c) {
  if (c.dataDir.empty()) return {c, Error()};
  std::string path = fs::joinPath(c.dataDir, kSettingsFile);
  auto [bytes, readErr] = fs::readFile(path);
  if (readErr) {
    // Without a settings file the record's own values stay in force.
    if (is(readErr, errNotExist())) return {c, Error()};
    return {
        {},
        Error::withCauses("read portable settings " + path + ": " + readErr.message(), {readErr})};
  }
  std::string trimmed = trimSpace(bytes);
  if (trimmed.empty() || trimmed[0] != '{') {
    return Error::make("portable settings " + path + " must be a JSON object");
  }
  auto invalid = [&](const Error& cause) {
    return Result<Config>{
        {},
        Error::withCauses("invalid portable settings " + path + ": " + cause.message(), {cause})};
  };
  size_t used = 0;
  // The parser stops after the first value and reports its length in used, an offset into bytes
  // and not into trimmed.
  auto [value, parseErr] = json::parseFirst(bytes, {.numbersAsText = true}, &used);
  if (parseErr) return invalid(parseErr);
  // Seeded from the record, whose values stand in for members the file leaves out.
  PortableSettings s = fromConfig(c);
  for (const auto& [key, member] : value.asObject()) {
    // A mistyped name is reported here instead of leaving its setting silently unchanged.
    if (!knownMember(key)) return invalid(Error::make("json: unknown member " + quote(key)));
  }
  json::RecordReader reader(value, "the settings file");
  auto fields = s.fields();
  for (size_t i = 0; i < kMembers.size(); i++) reader.integer(kMembers[i], *fields[i]);
  if (Error err = reader.error()) return invalid(err);
  // For "{} {}" used is 2 and the second object remains, so the file is refused; trailing white
  // space passes.
  if (!trimSpace(std::string_view(bytes).substr(used)).empty()) {
    return Error::make("portable settings " + path + " must contain one JSON object");
  }
  // Checks the merged values: a file holding only start_minute 480 fails when the record's end is
  // 480 too.
  if (!valid(s)) {
    return Error::make("portable settings " + path + " contain unsupported values");
  }
  Config out = c;
  out.startMinute = s.startMinute;
  out.endMinute = s.endMinute;
  out.ttsVolume = s.ttsVolume;
  out.musicVolume = s.musicVolume;
  out.duckVolume = s.duckVolume;
  out.wnVolume = s.wnVolume;
  out.wn2Volume = s.wn2Volume;
  return {out, Error()};
}

Error savePortableSettings(const Config& c) {
  // With no data folder there is no place for the file; loading skips it in the same way.
  if (c.dataDir.empty()) return Error();
  if (Error err = fs::mkdirAll(c.dataDir)) return err;
  PortableSettings s = fromConfig(c);
  auto fields = s.fields();
  // Indented by two spaces, one member a line, no final line feed.
  std::string text = "{";
  for (size_t i = 0; i < kMembers.size(); i++) {
    text += i == 0 ? "\n  \"" : ",\n  \"";
    text += kMembers[i];
    text += "\": " + std::to_string(*fields[i]);
  }
  text += "\n}";
  std::string path = fs::joinPath(c.dataDir, kSettingsFile);
  return fs::replaceFile(path, text);
}

}  // namespace bv
