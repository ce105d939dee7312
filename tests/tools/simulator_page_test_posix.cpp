// The simulator's page: served to anyone without the token (it holds no
// secret), and its script, run by Node.js against a stand-in for the
// browser's document and fetch, sends the schedule requests with the run's
// token and builds blocks with the members the schedule's timing reads, and
// sends instant broadcasts with the chosen files' bytes in base64.
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "gtest/gtest.h"
#include "page.h"
#include "support/tempdir.h"

namespace bv {
namespace {

std::string headerOf(const bvsim::Answer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers) {
    if (n == name) return v;
  }
  return "";
}

TEST(SimulatorPage, ServesThePageAndItsScriptAlone) {
  struct Case {
    const char* method;
    const char* path;
    int status;  // 0: not the page's
    const char* contentType;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/simulator/page.js", 200, "text/javascript; charset=utf-8"},
      {"POST", "/", 405, "text/plain; charset=utf-8"},
      {"HEAD", "/simulator/page.js", 405, "text/plain; charset=utf-8"},
      {"GET", "/index.html", 0, ""},
      {"GET", "/simulator/page.js/", 0, ""},
      {"GET", "/simulator/agents", 0, ""},
      {"GET", "/api/v1/esp/audio-sched", 0, ""},
      {"GET", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::optional<bvsim::Answer> a = bvsim::pageFile(c.method, c.path);
    if (c.status == 0) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->contentType, c.contentType);
    if (c.status == 405) {
      EXPECT_EQ(headerOf(*a, "Allow"), "GET");
      continue;
    }
    // Only its own script runs, it talks to its own origin only, and no
    // other site's page may frame it.
    std::string policy = headerOf(*a, "Content-Security-Policy");
    for (const char* directive : {"default-src 'none'", "script-src 'self'", "connect-src 'self'",
                                  "frame-ancestors 'none'"}) {
      EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    }
    EXPECT_EQ(headerOf(*a, "X-Content-Type-Options"), "nosniff");
  }
  std::string page = bvsim::pageFile("GET", "/")->body;
  EXPECT_NE(page.find(std::string("<script src=\"") + bvsim::kPageScriptPath + "\""),
            std::string::npos);
  // What the agent answers is shown as text, never parsed as markup.
  std::string script = bvsim::pageFile("GET", bvsim::kPageScriptPath)->body;
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                           "eval(", "<script", "</"}) {
    EXPECT_EQ(script.find(sink), std::string::npos) << sink;
  }
}

// A sandbox for the page's script: one element per id of the page, a fetch
// that records the requests and answers from a queue, a form that records
// its fields, files read from the paths given after the page and its
// script, and a fixed clock. A scenario follows it and prints what it saw
// as JSON.
constexpr const char kSandbox[] = R"js('use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');
const [page, script] = process.argv.slice(2, 4).map((f) => fs.readFileSync(f, 'utf8'));
const ids = new Set([...page.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
const elements = {};
function element(id) {
  if (!ids.has(id)) throw new Error('the page has no element #' + id);
  return elements[id] || (elements[id] = {value: '', textContent: '', files: [], on: {},
    addEventListener(type, f) { this.on[type] = f; }});
}
// The files given on the command line, by base name, as a file input
// holds them.
const chosen = {};
for (const f of process.argv.slice(4)) {
  const bytes = fs.readFileSync(f);
  chosen[path.basename(f)] = {name: path.basename(f), size: bytes.length,
    arrayBuffer: async () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length)};
}
class FormData {
  constructor() { this.fields = []; }
  append(name, value, filename) {
    this.fields.push(typeof value === 'string' ? [name, value] : [name, value.name, filename]);
  }
}
const requests = [];
let replies = [];
let now = 0;
class FakeDate extends Date { static now() { return now; } }
const store = new Map();
const location = {hash: '#token=' + '0123456789abcdef'.repeat(2), pathname: '/'};
const sandbox = {
  document: {getElementById: element},
  sessionStorage: {getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v)},
  location,
  history: {replaceState: (s, t, url) => { location.hash = ''; }},
  setInterval: () => 0,
  Date: FakeDate,
  FormData,
  btoa,
  fetch: async (url, init) => {
    const body = init.body instanceof FormData ? {form: init.body.fields} : init.body ?? null;
    requests.push({url, method: init.method, headers: {...init.headers}, body});
    const r = replies.shift() || {status: 500, body: 'no answer queued'};
    return {ok: r.status < 300, status: r.status, text: async () => r.body};
  },
};
const settle = () => new Promise((r) => setTimeout(r, 20));
const click = async (id) => { await element(id).on.click(); await settle(); };
)js";

// Opens the page, edits the schedule, runs a block, and picks "one minute
// from now" at the edges of a minute.
constexpr const char kScheduleScenario[] = R"js(
(async () => {
  const seen = {};
  // Opened through the printed link at 14:31:20 Korea time: the stored
  // schedule is loaded.
  now = Date.UTC(2024, 0, 1, 5, 31, 20);
  replies = [{status: 200, body: '{"blocks":[],"enable":false,"mac":"","now":1,"tv":1}'}];
  vm.runInNewContext(script, sandbox);
  await settle();
  seen.hashAfterOpen = location.hash;
  seen.tokenField = element('token').value;
  seen.timeField = element('at').value;
  seen.clock = element('clock').textContent;
  seen.shownDocument = JSON.parse(element('doc').value);
  // Track 3 at 14:32 every day.
  element('track').value = '3';
  element('at').value = '14:32';
  replies = [{status: 200, body: '{"count":1,"mac":"","status":"ok"}'}];
  await click('add');
  element('index').value = '0';
  replies = [{status: 400, body: 'index is <b>outside</b> configured schedule blocks\n'}];
  await click('run');
  seen.output = element('out').textContent;
  // A track out of range is refused before anything is sent.
  element('track').value = '101';
  await click('add');
  seen.refused = element('out').textContent;
  // "One minute from now" at the edges of a minute.
  seen.soon = [];
  for (const at of [Date.UTC(2024, 0, 1, 5, 31, 49), Date.UTC(2024, 0, 1, 5, 31, 51),
                    Date.UTC(2024, 0, 1, 14, 59, 55), Date.UTC(2024, 0, 1, 15, 0, 0)]) {
    now = at;
    await click('soon');
    seen.soon.push(element('at').value);
  }
  seen.requests = requests;
  console.log(JSON.stringify(seen));
})().catch((e) => { console.error(e.stack); process.exit(1); });
)js";

// Node.js's path, or empty when it is not installed.
std::string nodePath() {
  bvtest::ProcessResult which = bvtest::run("/bin/sh", {"-c", "command -v node"});
  if (which.exitCode != 0) return "";
  return which.out.substr(0, which.out.find('\n'));
}

// Runs the page's script in the sandbox followed by `scenario`, with the
// files of `dir` named in `files` to choose from.
bvtest::ProcessResult runPage(const std::string& node, bvtest::TempDir& dir,
                              const std::string& scenario,
                              const std::vector<std::string>& files = {}) {
  bvtest::writeAll(dir.file("harness.js"), std::string(kSandbox) + scenario);
  bvtest::writeAll(dir.file("page.html"), bvsim::pageFile("GET", bvsim::kPagePath)->body);
  bvtest::writeAll(dir.file("page.js"), bvsim::pageFile("GET", bvsim::kPageScriptPath)->body);
  std::vector<std::string> args = {dir.file("harness.js"), dir.file("page.html"),
                                   dir.file("page.js")};
  for (const std::string& f : files) args.push_back(dir.file(f));
  return bvtest::run(node, args);
}

const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(SimulatorPage, ScriptSendsTheScheduleRequestsWithTheToken) {
  std::string node = nodePath();
  if (node.empty()) GTEST_SKIP() << "needs Node.js to run the page's script";
  bvtest::TempDir dir;
  bvtest::ProcessResult r = runPage(node, dir, kScheduleScenario);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto [seenBound, err] = json::parse(r.out);
  auto& seen = seenBound;  // a plain variable: lambdas capture it
  ASSERT_FALSE(err) << r.out;
  auto text = [&](const char* key) {
    const json::Value* v = seen.find(key);
    return v != nullptr && v->isString() ? v->asString() : "<missing " + std::string(key) + ">";
  };
  const std::string& token = kToken;
  // The token left the address bar for the token field.
  EXPECT_EQ(text("hashAfterOpen"), "");
  EXPECT_EQ(text("tokenField"), token);
  EXPECT_EQ(text("clock"), "14:31:20");
  EXPECT_EQ(text("timeField"), "14:32");
  // The members a GET adds are not shown, so saving does not store them.
  EXPECT_EQ(json::encode(*seen.find("shownDocument")), R"({"blocks":[],"enable":false})");
  EXPECT_EQ(text("output"),
            "POST /api/v1/esp/audio-sched/run -> 400\n"
            "index is <b>outside</b> configured schedule blocks\n");
  EXPECT_EQ(text("refused"), "give a track 1..100 and a time");

  const json::Array& requests = seen.find("requests")->asArray();
  struct Want {
    const char* method;
    const char* url;
    const char* body;  // nullptr: none
  } want[] = {
      {"GET", "/api/v1/esp/audio-sched", nullptr},
      {"POST", "/api/v1/esp/audio-sched",
       R"({"blocks":[{"after_play":0,"items":[{"track":3,"type":0}],"start_hour":14,)"
       R"("start_min":32,"weekdays":127}],"enable":true})"},
      {"POST", "/api/v1/esp/audio-sched/run", R"({"index":0})"},
  };
  ASSERT_EQ(requests.size(), std::size(want)) << r.out;
  for (size_t i = 0; i < requests.size(); i++) {
    SCOPED_TRACE(want[i].url);
    const json::Value& q = requests[i];
    EXPECT_EQ(q.find("method")->asString(), want[i].method);
    EXPECT_EQ(q.find("url")->asString(), want[i].url);
    EXPECT_EQ(json::encode(*q.find("headers")->find("X-Simulator-Token")), "\"" + token + "\"");
    const json::Value* body = q.find("body");
    if (want[i].body == nullptr) {
      EXPECT_TRUE(body->isNull());
      continue;
    }
    // Compared as the agent reads it: members in byte order.
    auto [parsed, bodyErr] = json::parse(body->asString());
    ASSERT_FALSE(bodyErr) << body->asString();
    EXPECT_EQ(json::encode(parsed), want[i].body);
    EXPECT_EQ(q.find("headers")->find("Content-Type")->asString(), "application/json");
  }
  // 14:31:49 leaves 11 seconds before 14:32; 14:31:51 only 9, so 14:33;
  // the day turns over in Korea time.
  EXPECT_EQ(json::encode(*seen.find("soon")), R"(["14:32","14:33","00:01","00:01"])");
}

// Uploads a voice track, sends instant broadcasts and tries what the page
// refuses to send.
constexpr const char kInstantScenario[] = R"js(
(async () => {
  const seen = {};
  replies = [{status: 200, body: '{"blocks":[],"enable":false}'}];
  vm.runInNewContext(script, sandbox);
  await settle();
  requests.length = 0;
  const pick = (names) => names.map((n) => chosen[n]);
  const set = (fields) => {
    for (const [id, v] of Object.entries(fields)) {
      if (id === 'files' || id === 'vfile') element(id).files = pick(v);
      else element(id).value = v;
    }
  };
  // Each refusal starts from fields that would be sent.
  const good = {files: ['b.mp3'], times: '1', gap: '0', startChime: '', endChime: ''};
  seen.refusals = [];
  for (const [name, fields] of [
    ['no file', {files: []}],
    ['nine files', {files: Array(9).fill('b.mp3')}],
    ['empty file', {files: ['b.mp3', 'empty.mp3']}],
    ['512,001 bytes', {files: ['big.mp3']}],
    ['times 0', {times: '0'}],
    ['times 6', {times: '6'}],
    ['times 1.5', {times: '1.5'}],
    ['gap -1', {gap: '-1'}],
    ['gap 101', {gap: '101'}],
  ]) {
    set({...good, ...fields});
    element('out').textContent = '';
    await click('send');
    seen.refusals.push([name, element('out').textContent]);
  }
  for (const [name, fields] of [
    ['upload track 0', {vtrack: '0', vfile: ['opening.mp3']}],
    ['upload track 101', {vtrack: '101', vfile: ['opening.mp3']}],
    ['upload without a file', {vtrack: '3', vfile: []}],
  ]) {
    set(fields);
    element('out').textContent = '';
    await click('upload');
    seen.refusals.push([name, element('out').textContent]);
  }
  seen.refusedRequests = requests.length;

  set({vtrack: '3', vfile: ['opening.mp3']});
  replies = [{status: 200, body: '{"bytes":4,"mac":"","status":"ok","track":3}'}];
  await click('upload');
  set({files: ['a.mp3', 'b.mp3'], times: '2', gap: '25', startChime: ' Ding.mp3 ', endChime: ''});
  replies = [{status: 202, body: '{"mac":"simulator-page","status":"queued","version":2}'}];
  await click('send');
  seen.accepted = element('out').textContent;
  set({files: ['b.mp3'], times: '5', gap: '100', startChime: '', endChime: 'Bye.mp3'});
  replies = [{status: 404, body: 'unsupported PC agent endpoint\n'}];
  await click('send');
  seen.refused = element('out').textContent;
  seen.requests = requests;
  console.log(JSON.stringify(seen));
})().catch((e) => { console.error(e.stack); process.exit(1); });
)js";

TEST(SimulatorPage, ScriptSendsInstantBroadcastsAndVoiceTracks) {
  std::string node = nodePath();
  if (node.empty()) GTEST_SKIP() << "needs Node.js to run the page's script";
  bvtest::TempDir dir;
  // a.mp3 spans three of the script's 32 KiB slices and needs one padding
  // character; b.mp3's bytes give both characters beyond the letters and
  // digits, and two padding characters.
  std::string a(2 * 32768 + 1, '\0');
  for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<char>((i * 7 + 3) & 255);
  const std::string b("\xfb\xff\xbf\x00", 4);
  bvtest::writeAll(dir.file("a.mp3"), a);
  bvtest::writeAll(dir.file("b.mp3"), b);
  bvtest::writeAll(dir.file("empty.mp3"), "");
  bvtest::writeAll(dir.file("big.mp3"), std::string(512001, 'x'));
  bvtest::writeAll(dir.file("opening.mp3"), "ID3\x04");
  bvtest::ProcessResult r = runPage(node, dir, kInstantScenario,
                                    {"a.mp3", "b.mp3", "empty.mp3", "big.mp3", "opening.mp3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto [seen, err] = json::parse(r.out);
  ASSERT_FALSE(err) << r.out;

  // Refused on the page, with nothing sent.
  const char* const kFiles = "choose 1 to 8 MP3 files of 1 to 512,000 bytes each";
  const char* const kNumbers = "give times 1..5 and a gap of 0..100 tenths of a second";
  const char* const kUpload = "give a track 1..100 and choose its MP3 file";
  std::vector<std::pair<std::string, std::string>> wantRefusals = {
      {"no file", kFiles},           {"nine files", kFiles},
      {"empty file", kFiles},        {"512,001 bytes", kFiles},
      {"times 0", kNumbers},         {"times 6", kNumbers},
      {"times 1.5", kNumbers},       {"gap -1", kNumbers},
      {"gap 101", kNumbers},         {"upload track 0", kUpload},
      {"upload track 101", kUpload}, {"upload without a file", kUpload},
  };
  const json::Array& refusals = seen.find("refusals")->asArray();
  ASSERT_EQ(refusals.size(), wantRefusals.size()) << r.out;
  for (size_t i = 0; i < refusals.size(); i++) {
    const json::Array& got = refusals[i].asArray();
    EXPECT_EQ(got[0].asString(), wantRefusals[i].first);
    EXPECT_EQ(got[1].asString(), wantRefusals[i].second) << wantRefusals[i].first;
  }
  EXPECT_EQ(json::encode(*seen.find("refusedRequests")), "0");

  // The agent's answers, shown as text.
  EXPECT_EQ(seen.find("accepted")->asString(),
            "POST /api/v1/mp3/instant -> 202\n"
            R"({"mac":"simulator-page","status":"queued","version":2})");
  EXPECT_EQ(seen.find("refused")->asString(),
            "POST /api/v1/mp3/instant -> 404\nunsupported PC agent endpoint\n");

  const json::Array& requests = seen.find("requests")->asArray();
  ASSERT_EQ(requests.size(), 3u) << r.out;
  for (const json::Value& q : requests) {
    EXPECT_EQ(q.find("method")->asString(), "POST");
    EXPECT_EQ(json::encode(*q.find("headers")->find("X-Simulator-Token")), "\"" + kToken + "\"");
  }
  // The upload is a form: its type, with the boundary, is left to the
  // browser.
  EXPECT_EQ(requests[0].find("url")->asString(), "/api/v1/mp3/send");
  EXPECT_EQ(requests[0].find("headers")->find("Content-Type"), nullptr);
  EXPECT_EQ(json::encode(*requests[0].find("body")),
            R"({"form":[["track","3"],["file","opening.mp3","opening.mp3"]]})");
  // The instant bodies, as the agent reads them: members in byte order,
  // blank chime names left out, the other one trimmed.
  EXPECT_EQ(bv::base64Encode(b), "+/+/AA==");
  std::string wantBodies[] = {
      R"({"files":[")" + bv::base64Encode(a) +
          R"(","+/+/AA=="],"gap_ds":25,)"
          R"("mac":"simulator-page","start_chime":"Ding.mp3","times":2})",
      R"({"end_chime":"Bye.mp3","files":["+/+/AA=="],"gap_ds":100,)"
      R"("mac":"simulator-page","times":5})",
  };
  for (size_t i = 0; i < std::size(wantBodies); i++) {
    const json::Value& q = requests[i + 1];
    EXPECT_EQ(q.find("url")->asString(), "/api/v1/mp3/instant");
    EXPECT_EQ(q.find("headers")->find("Content-Type")->asString(), "application/json");
    auto [parsed, bodyErr] = json::parse(q.find("body")->asString());
    ASSERT_FALSE(bodyErr) << q.find("body")->asString();
    EXPECT_EQ(json::encode(parsed), wantBodies[i]);
  }
}

}  // namespace
}  // namespace bv
