// The setup page's form as a browser could post it (the first byte picks the
// Content-Type, a NUL parts the body from the query), saved over a
// configuration: an error leaves the file as it was, a save loads back with
// the values given and every other member unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "api/request.h"
#include "app/setup.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/config.h"
#include "config/machine_id.h"
#include "fuzz_support.h"
#include "support/sample_config.h"

namespace {

// The setup page's own limit of a form body.
constexpr size_t kFormLimit = 16384;

const char* const kContentTypes[] = {
    "application/x-www-form-urlencoded",
    "application/x-www-form-urlencoded; charset=UTF-8",
    "",
    "multipart/form-data; boundary=x",
    "application/x-www-form-urlencoded; charset",
    "text/plain",
    "Application/X-WWW-Form-URLEncoded ; q=\"a;b\"",
    "application/",
};

struct Fixture {
  std::string folder = bv::fs::joinPath(bvfuzz::scratchDir(), "setup");
  std::string configPath = bv::fs::joinPath(folder, "config.dpapi");
  bv::Config record;
  std::string bytes;  // the file as made

  Fixture() {
    bv::setMachineIdSource([] { return bv::Result<std::string>{"fuzz", bv::Error()}; });
    bvfuzz::resetDir(folder);
    record = bvtest::fullConfig(folder);
    BV_FUZZ_CHECK(!bv::saveConfig(configPath, record));
    auto [saved, err] = bv::fs::readFile(configPath);
    BV_FUZZ_CHECK(!err);
    bytes = saved;
    auto [loaded, loadErr] = bv::loadConfig(configPath);
    BV_FUZZ_CHECK(!loadErr && loaded == record);
  }

  // Back to the file as made, nothing else in the folder.
  void reset() const {
    bvfuzz::resetDir(folder);
    BV_FUZZ_CHECK(!bv::fs::writeFile(configPath, bytes));
  }
};

std::string firstValue(const bv::http::Query& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture;
  if (size == 0) return 0;
  std::string_view contentType = kContentTypes[data[0] % std::size(kContentTypes)];
  std::string_view rest = bvfuzz::bytesOf(data + 1, size - 1);
  size_t nul = rest.find('\0');
  std::string body(rest.substr(0, nul));
  std::string query = nul == rest.npos ? std::string() : std::string(rest.substr(nul + 1));

  auto [request, requestErr] = bv::http::newRequest("POST", "/?" + query, body);
  if (requestErr) return 0;
  if (!contentType.empty()) request.header.set("Content-Type", std::string(contentType));
  auto [values, formErr] = bv::readFormValues(request, kFormLimit);
  auto [fromQuery, queryErr] = bv::http::parseQueryStrict(request.rawQuery);
  if (queryErr) BV_FUZZ_CHECK(formErr);
  if (formErr) return 0;
  // The body's values come first, then the query's.
  for (const auto& [key, list] : fromQuery) {
    auto it = values.find(key);
    BV_FUZZ_CHECK(it != values.end() && it->second.size() >= list.size());
    BV_FUZZ_CHECK(std::equal(list.begin(), list.end(), it->second.end() - list.size()));
  }

  fixture.reset();
  bv::Error saveErr = bv::saveSetupSettings(fixture.configPath, values);
  auto [origin, originErr] = bv::normalizeOrigin(firstValue(values, "server_url"));
  bool textOnly = true;
  for (const char* key : {"server_url", "update_manifest_url", "update_public_key"}) {
    textOnly = textOnly && bv::isValidUtf8(firstValue(values, key));
  }
  BV_FUZZ_CHECK(!saveErr == (!originErr && textOnly));
  if (saveErr) {
    auto [after, readErr] = bv::fs::readFile(fixture.configPath);
    BV_FUZZ_CHECK(!readErr && after == fixture.bytes);
    BV_FUZZ_CHECK(!bv::fs::lexists(fixture.configPath + ".bak").value());
    return 0;
  }
  auto [loaded, loadErr] = bv::loadConfig(fixture.configPath);
  BV_FUZZ_CHECK(!loadErr);
  bv::Config expected = fixture.record;
  expected.serverURL = origin;
  expected.updateManifestURL = firstValue(values, "update_manifest_url");
  expected.updatePublicKey = firstValue(values, "update_public_key");
  BV_FUZZ_CHECK(loaded == expected);
  return 0;
}
