// The simulator's page: served to anyone without the token (it holds no
// secret), and its script, run by Node.js against a stand-in for the
// browser's document and fetch, sends the schedule requests with the run's
// token and builds blocks with the members the schedule's timing reads.
#include <optional>
#include <string>
#include <vector>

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

// Runs the page's script in a sandbox with one element per id of the page,
// a fetch that records the requests and answers from a queue, and a fixed
// clock; prints what it saw as JSON.
constexpr const char kHarness[] = R"js('use strict';
const fs = require('fs');
const vm = require('vm');
const [page, script] = process.argv.slice(2).map((f) => fs.readFileSync(f, 'utf8'));
const ids = new Set([...page.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
const elements = {};
function element(id) {
  if (!ids.has(id)) throw new Error('the page has no element #' + id);
  return elements[id] || (elements[id] = {value: '', textContent: '', on: {},
    addEventListener(type, f) { this.on[type] = f; }});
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
  fetch: async (url, init) => {
    requests.push({url, method: init.method, headers: init.headers, body: init.body ?? null});
    const r = replies.shift() || {status: 500, body: 'no answer queued'};
    return {ok: r.status < 300, status: r.status, text: async () => r.body};
  },
};
const settle = () => new Promise((r) => setTimeout(r, 20));
const click = async (id) => { await element(id).on.click(); await settle(); };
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

TEST(SimulatorPage, ScriptSendsTheScheduleRequestsWithTheToken) {
  bvtest::ProcessResult which = bvtest::run("/bin/sh", {"-c", "command -v node"});
  if (which.exitCode != 0) GTEST_SKIP() << "needs Node.js to run the page's script";
  std::string node = which.out.substr(0, which.out.find('\n'));
  bvtest::TempDir dir;
  bvtest::writeAll(dir.file("harness.js"), kHarness);
  bvtest::writeAll(dir.file("page.html"), bvsim::pageFile("GET", bvsim::kPagePath)->body);
  bvtest::writeAll(dir.file("page.js"), bvsim::pageFile("GET", bvsim::kPageScriptPath)->body);
  bvtest::ProcessResult r =
      bvtest::run(node, {dir.file("harness.js"), dir.file("page.html"), dir.file("page.js")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto [seen, err] = json::parse(r.out);
  ASSERT_FALSE(err) << r.out;
  auto text = [&](const char* key) {
    const json::Value* v = seen.find(key);
    return v != nullptr && v->isString() ? v->asString() : "<missing " + std::string(key) + ">";
  };
  const std::string token = "0123456789abcdef0123456789abcdef";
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

}  // namespace
}  // namespace bv
