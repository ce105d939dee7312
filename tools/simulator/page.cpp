/*
 * Answers requests for the simulator's browser page and its script from two string constants built
 * into the program. pageFile picks by path and method, and staticFile wraps the chosen text with
 * the headers that confine it. In the browser the script takes the token from the link's fragment,
 * keeps it in session storage and sends it with its device-API requests, all of which go through
 * its call function. The schedule's working copy is the text area: load fills it, addBlock parses
 * and extends it, and save posts whatever it holds.
 */
#include "page.h"

namespace bvsim {

namespace {

// The ids are the contract with the script, which looks elements up by id as soon as it runs;
// `defer` makes it run after the body is parsed. Code and styles cannot go inline here, because
// the policy below blocks both. The min and max of the track, times and gap fields only guide the
// user: the script checks those ranges again, so a changed limit has to change in both places. The
// same holds for the 8 files of 512,000 bytes, which as base64 come to 8 x 682,668 characters,
// about 5.5 MB in one request.
constexpr const char kPage[] = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>BellVane PC simulator</title>
<script src="/simulator/page.js" defer></script>
</head>
<body>
<h1>BellVane PC simulator</h1>
<p><label>API token <input id="token" size="34" autocomplete="off" spellcheck="false"></label>
(the simulator prints it, and this page's link with it, when it starts)</p>
<h2>Schedule</h2>
<p>Korea time now: <span id="clock"></span></p>
<p><button id="load">Load</button> <button id="save">Save</button>
the agent's schedule (<code>esp/audio-sched</code>)</p>
<textarea id="doc" rows="20" cols="80" spellcheck="false"></textarea>
<p><label>Play voice track <input id="track" type="number" min="1" max="100" value="1"></label>
<label>at <input id="at" type="time"></label> Korea time, every day
<button id="soon">One minute from now</button> <button id="add">Add block</button></p>
<p><label>Block # <input id="index" type="number" min="0" value="0"></label>
<button id="run">Run it now</button> (<code>esp/audio-sched/run</code>)</p>
<h2>Instant broadcast</h2>
<p><label>Upload voice track <input id="vtrack" type="number" min="1" max="100" value="3"></label>
<label><input id="vfile" type="file" accept=".mp3,audio/mpeg"></label>
<button id="upload">Upload</button> (<code>mp3/send</code>): a broadcast opens with
track 3, closes with track 5 and repeats its files with track 4 between</p>
<p><label>MP3 files <input id="files" type="file" accept=".mp3,audio/mpeg" multiple></label>
(1 to 8, each at most 512,000 bytes)</p>
<p><label>Times <input id="times" type="number" min="1" max="5" value="1"></label>
<label>gap <input id="gap" type="number" min="0" max="100" value="0"></label> tenths of a
second (0: 3 seconds)</p>
<p><label>Start chime <input id="startChime" spellcheck="false"></label>
<label>end chime <input id="endChime" spellcheck="false"></label> (optional: file names in the
media folder's Chime folder)</p>
<p><button id="send">Send</button> (<code>mp3/instant</code>)</p>
<pre id="out"></pre>
</body>
</html>
)html";

// Everything the script shows goes in as text (textContent, value), never
// as markup.
constexpr const char kScript[] = R"js('use strict';
const $ = (id) => document.getElementById(id);

// The run's token: taken from the link the simulator printed (and then out
// of the address bar), kept for this tab.
let token = sessionStorage.getItem('token') || '';
const fromLink = /^#token=([0-9a-f]{32})$/.exec(location.hash);
if (fromLink) {
  token = fromLink[1];
  sessionStorage.setItem('token', token);
  history.replaceState(null, '', location.pathname);
}
$('token').value = token;
$('token').addEventListener('change', () => {
  token = $('token').value.trim();
  sessionStorage.setItem('token', token);
});

function show(text) {
  $('out').textContent = text;
}

// A device-API request to the agent; its body text, or null on failure.
async function call(method, path, body) {
  const init = {method, headers: {'X-Simulator-Token': token}};
  if (body !== undefined) {
    // A form brings its own multipart type, with the boundary.
    if (typeof body === 'string') init.headers['Content-Type'] = 'application/json';
    init.body = body;
  }
  try {
    const res = await fetch('/api/v1/' + path, init);
    const text = await res.text();
    show(method + ' /api/v1/' + path + ' -> ' + res.status + '\n' + text);
    return res.ok ? text : null;
  } catch (e) {
    show(method + ' /api/v1/' + path + ' failed: ' + e);
    return null;
  }
}

// The stored schedule, without the members a GET adds to it.
async function load() {
  const text = await call('GET', 'esp/audio-sched');
  if (text === null) return;
  try {
    const doc = JSON.parse(text);
    for (const added of ['mac', 'tv', 'now']) delete doc[added];
    $('doc').value = JSON.stringify(doc, null, 2);
  } catch (e) {
    show('the agent sent no JSON: ' + e.message);
  }
}

function save() {
  return call('POST', 'esp/audio-sched', $('doc').value);
}

// Korea time (UTC+9 all year) of a moment: [hour, minute, second].
function korea(ms) {
  const d = new Date(ms + 9 * 3600 * 1000);
  return [d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds()];
}
const two = (n) => String(n).padStart(2, '0');

// The next minute at least 10 seconds away, as HH:MM Korea time: the agent
// looks for due blocks in a minute's first seconds, and the schedule has to
// reach it before.
function soon() {
  const now = Date.now();
  let at = (Math.floor(now / 60000) + 1) * 60000;
  if (at - now < 10000) at += 60000;
  const [h, m] = korea(at);
  return two(h) + ':' + two(m);
}

// A whole number from a field when it lies in lo..hi, else null.
function wholeIn(id, lo, hi) {
  const n = Number($(id).value);
  return Number.isInteger(n) && n >= lo && n <= hi ? n : null;
}

// Adds "voice track N at HH:MM every day" to the schedule, switches the
// schedule on and stores it.
async function addBlock() {
  const track = wholeIn('track', 1, 100);
  const time = /^(\d\d):(\d\d)/.exec($('at').value);
  if (track === null || !time) {
    show('give a track 1..100 and a time');
    return;
  }
  if ($('doc').value.trim() === '') await load();
  let doc;
  try {
    doc = JSON.parse($('doc').value);
  } catch (e) {
    show('the schedule is not JSON: ' + e.message);
    return;
  }
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) {
    show('the schedule must be a JSON object');
    return;
  }
  if (!Array.isArray(doc.blocks)) doc.blocks = [];
  doc.enable = true;
  doc.blocks.push({start_hour: Number(time[1]), start_min: Number(time[2]), weekdays: 127,
                   items: [{type: 0, track}], after_play: 0});
  $('doc').value = JSON.stringify(doc, null, 2);
  await save();
}

// Stores the chosen MP3 as a voice track of the agent.
function upload() {
  const track = wholeIn('vtrack', 1, 100);
  const file = $('vfile').files[0];
  if (track === null || !file) {
    show('give a track 1..100 and choose its MP3 file');
    return;
  }
  const form = new FormData();
  form.append('track', String(track));
  form.append('file', file, file.name);
  return call('POST', 'mp3/send', form);
}

// Base64 (standard alphabet, with padding) of a file's bytes; btoa takes
// one character per byte, built a slice at a time.
async function base64Of(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

// Sends the chosen files as one instant broadcast.
async function sendInstant() {
  const files = Array.from($('files').files);
  const times = wholeIn('times', 1, 5);
  const gap = wholeIn('gap', 0, 100);
  if (files.length < 1 || files.length > 8 || files.some((f) => f.size < 1 || f.size > 512000)) {
    show('choose 1 to 8 MP3 files of 1 to 512,000 bytes each');
    return;
  }
  if (times === null || gap === null) {
    show('give times 1..5 and a gap of 0..100 tenths of a second');
    return;
  }
  const request = {mac: 'simulator-page', times, gap_ds: gap};
  for (const [id, key] of [['startChime', 'start_chime'], ['endChime', 'end_chime']]) {
    const name = $(id).value.trim();
    if (name !== '') request[key] = name;
  }
  try {
    request.files = await Promise.all(files.map(base64Of));
  } catch (e) {
    show('could not read the files: ' + e);
    return;
  }
  await call('POST', 'mp3/instant', JSON.stringify(request));
}

function tick() {
  const [h, m, s] = korea(Date.now());
  $('clock').textContent = two(h) + ':' + two(m) + ':' + two(s);
}

$('load').addEventListener('click', load);
$('save').addEventListener('click', save);
$('soon').addEventListener('click', () => { $('upload').addEventListener('click', upload);
$('send').addEventListener('click', sendInstant);
$('at').value = soon(); });
$('add').addEventListener('click', addBlock);
$('run').addEventListener('click', () =>
  call('POST', 'esp/audio-sched/run', JSON.stringify({index: Number($('index').value)})));
$('upload').addEventListener('click', upload);
$('send').addEventListener('click', sendInstant);
$('at').value = soon();
tick();
setInterval(tick, 1000);
load();
)js";

// The page talks to its own origin only, runs only its own script and
// cannot be framed by another site's page.
constexpr const char kPolicy[] =
    "default-src 'none'; script-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Wraps one of the constants in a 200 answer. The content type has to be right, since nosniff
// below forbids the browser to guess: a script sent as text/html would not run.
Answer staticFile(const char* contentType, const char* body) {
  // The headers start empty and are filled by name below; responseOf later copies them into the
  // HTTP response after its own Server and Content-Type.
  Answer a{200, contentType, body, {}};
  // The policy starts from 'none', so an image, a stylesheet or a second origin needs its own
  // directive in kPolicy before the browser loads it. no-store makes the browser fetch the page
  // afresh, so a page from an earlier build of the simulator is not shown in place of the current
  // one. no-referrer keeps the page's address out of the requests it causes.
  a.headers = {{"Content-Security-Policy", kPolicy},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"},
               {"Referrer-Policy", "no-referrer"}};
  return a;
}

}  // namespace

// ApiConn calls this before its token check, so whatever is answered here reaches a client that
// has no token; content that needs the token belongs behind the gate. The path must come without
// its query, as pathOf gives it: "/?x=1" is cut to "/" first and matches, while the uncut text
// would not.
std::optional<Answer> pageFile(std::string_view method, std::string_view path) {
  // The path is tested before the method. A POST to /api/v1/... therefore gets nullopt and goes on
  // to the gate instead of ending in a 405 here.
  if (path != kPagePath && path != kPageScriptPath) return std::nullopt;
  // The comparison is exact, so HEAD is refused too.
  if (method != "GET") {
    Answer a = textAnswer(405, "method not allowed: the page and its script take GET only");
    // HTTP requires a 405 to name the methods that are allowed. The assignment replaces the whole
    // header list, so the headers from staticFile are not part of this answer.
    a.headers = {{"Allow", "GET"}};
    return a;
  }
  // The charset matches the page's own meta tag; the script has no such tag and relies on this
  // header alone.
  if (path == kPagePath) return staticFile("text/html; charset=utf-8", kPage);
  // Only the script's path can reach this line, since the first test let just the two paths
  // through. A third file would need its own case here as well as there.
  return staticFile("text/javascript; charset=utf-8", kScript);
}

}  // namespace bvsim
