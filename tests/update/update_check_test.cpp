/*
 * Drives the updater from manifest to hand-over against the local test server, then checks the
 * returned error, the status on the board, the files beside the executable and the recorded
 * launches. build() reads cfg, version, maxPayload and timeout, so a test sets these first; the
 * served answers and launchError are looked up when needed and may change afterwards. Tests that
 * involve waiting run the check on a second thread and move the fake clock only once
 * awaitSleepers() has seen it asleep. Later tests feed the updater's result back through
 * reviewLastUpdate(), as an agent's next start does.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "support/fixtures.h"
#include "update/update_fixture.h"
#include "update/update_record.h"
#include "update/updater.h"
#include "update_folder.h"

namespace bvtest {
namespace {

using bv::Context;
using bv::Error;

// An absent file yields an empty string, so a comparison with the expected content fails on its
// own and readAll() is not called for a path that does not exist.
std::string readIfAny(const std::string& path) {
  return exists(path) ? readAll(path) : "";
}

class UpdateCheckTest : public UpdateTest {};

TEST_F(UpdateCheckTest, AVerifiedUpdateIsDownloadedAndHandedToTheUpdater) {
  // The digest is signed and compared in lower case, whatever case the
  // manifest writes it in.
  for (bool upper : {false, true}) {
    SCOPED_TRACE(upper ? "upper-case sha256" : "lower-case sha256");
    build();
    std::string sha = bv::sha256Hex(payload);
    offer("v1.0.26", "", upper ? bv::asciiUpper(sha) : sha);
    // The check gets the context of a run begun on the agent, because a successful hand-over ends
    // that run; run.done() below looks at exactly this.
    auto [run, cancel] = app.run().beginRun(Context());
    Error err = updater->runUpdateCheck(run, true);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(app.board().currentUpdateStatus(), "installing");
    EXPECT_EQ(updateErr(), "");
    // Fatal on a mismatch, since launches[0] is read next.
    ASSERT_EQ(launchCount(), 1u);
    const bv::UpdateLaunch& l = launches[0];
    EXPECT_EQ(l.executable, exe);
    EXPECT_EQ(l.payload, exe + ".update");
    EXPECT_EQ(l.target, exe);
    // build() sets this number as the agent's process id, so it shows that the updater is told
    // which process to wait on without using a real one.
    EXPECT_EQ(l.parentPid, 4242);
    EXPECT_EQ(l.configPath, path);
    EXPECT_EQ(l.sha256, bv::sha256Hex(payload)) << "the digest verified, in lower case";
    EXPECT_EQ(readIfAny(exe + ".update"), payload) << "the verified payload waits for the updater";
    // The next start learns from it what the updater was to install.
    auto [handOver, handOverErr] = bv::readUpdateHandOver(cfg.dataDir);
    ASSERT_FALSE(handOverErr) << handOverErr.message();
    ASSERT_TRUE(handOver);
    EXPECT_EQ(handOver->version, "v1.0.26");
    EXPECT_EQ(handOver->sha256, bv::sha256Hex(payload));
    EXPECT_EQ(readAll(exe), "the running agent");
    EXPECT_TRUE(run.done()) << "the agent ends its run for the updater";
    EXPECT_FALSE(app.audio().ArmUpdateIfIdle()) << "the engine stays armed for the install";
    cancel();
    // The second pass expects exactly one launch again, so the list is emptied, after the last use
    // of l, which refers into it. The updater was built from parts of the agent and is therefore
    // destroyed before it, in the same order as in TearDown().
    launches.clear();
    bv::fs::removeFile(exe + ".update");
    updater.reset();
    app.reset();
  }
}

TEST_F(UpdateCheckTest, FailedChecksRecordTheirCauseAndLeaveNoDownload) {
  struct Case {
    const char* name;
    // The test is passed in as an argument, so a row can change the fixture without capturing it;
    // the loop calls this with *this.
    std::function<void(UpdateCheckTest&)> arrange;
    std::string want;
  };
  // Makes a step that offers a manifest with the given members. offer() signs whatever it is
  // given, so the row fails because of the member's value and not because of a bad signature. An
  // empty url stands for the served payload, and an empty sha makes offer() hash the current
  // payload. The members are captured by value because the step runs after this call has returned.
  auto unsignedMember = [](std::string version, std::string url, std::string sha) {
    return [=](UpdateCheckTest& t) {
      std::string u = url.empty() ? t.server.origin() + "/payload.exe" : url;
      t.offer(version, u, sha);
    };
  };
  Case cases[] = {
      {"65-byte version", unsignedMember(std::string(65, '1'), "", ""),
       "manifest version is invalid"},
      {"slash in version", unsignedMember("1.0.26/x", "", ""), "manifest version is invalid"},
      {"payload over http", unsignedMember("1.0.26", "http://127.0.0.1:1/p.exe", ""),
       "signed payload URL must use HTTPS"},
      {"wrong digest", unsignedMember("1.0.26", "", std::string(64, 'a')),
       "signed payload SHA-256 mismatch"},
      {"empty payload",
       [](UpdateCheckTest& t) {
         // The answer already served holds its own copy of the old payload, so the empty one has
         // to be served as well. offer() then signs the digest of empty content, which means the
         // digest does match what is sent, and the check must still refuse it.
         t.payload.clear();
         t.serve("/payload.exe", okAnswer(""));
         t.offer("1.0.26");
       },
       "signed payload SHA-256 mismatch"},
      {"payload over the cap",
       [](UpdateCheckTest& t) {
         // The payload has 100000 + 13 = 100013 bytes, so the cap becomes 100012 and is exceeded
         // by a single byte. A download over the cap is reported as a digest mismatch and has no
         // message of its own.
         t.maxPayload = t.payload.size() - 1;
         t.offer("1.0.26");
       },
       "signed payload SHA-256 mismatch"},
      {"signed by another key",
       [](UpdateCheckTest& t) { t.cfg.updatePublicKey = Ed25519Signer().publicKeyBase64(); },
       "manifest signature verification failed"},
      {"signature not Base64",
       [](UpdateCheckTest& t) {
         // Version, URL and digest are what offer() would write; only the signature differs, as
         // '%' is not in the Base64 alphabet.
         t.serve("/manifest.json",
                 okAnswer(t.manifestText("1.0.26", t.server.origin() + "/payload.exe",
                                         bv::sha256Hex(t.payload), "%%%")));
       },
       "manifest signature is not valid Base64"},
      {"key of 31 bytes",
       [](UpdateCheckTest& t) { t.cfg.updatePublicKey = bv::base64Encode(std::string(31, 'k')); },
       "configured Ed25519 public key must be Base64-encoded 32 bytes"},
      {"manifest missing", [](UpdateCheckTest& t) { t.serve("/manifest.json", statusAnswer(404)); },
       "manifest HTTP status 404"},
      {"payload missing", [](UpdateCheckTest& t) { t.serve("/payload.exe", statusAnswer(403)); },
       "payload HTTP status 403"},
      {"manifest not JSON",
       [](UpdateCheckTest& t) { t.serve("/manifest.json", okAnswer("<html>")); },
       "invalid character '<' looking for beginning of value"},
      {"manifest URL over http",
       [](UpdateCheckTest& t) { t.cfg.updateManifestURL = "http://127.0.0.1:1/manifest.json"; },
       "manifest URL must use HTTPS"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all rows, so what an earlier row may have changed is put back here:
    // source, key, cap, payload and both answers.
    cfg.updateManifestURL = server.origin() + "/manifest.json";
    cfg.updatePublicKey = signer.publicKeyBase64();
    maxPayload = bv::kMaxUpdatePayload;
    payload = std::string(100000, 'x') + "the new agent";
    serve("/payload.exe", okAnswer(payload));
    // Has to follow the assignment of payload, whose digest offer() computes at this moment.
    offer("1.0.26");
    // Runs before build(), which reads cfg and maxPayload. build(false) then leaves the source
    // alone; build(true) would overwrite the URL or key that a row has just set.
    c.arrange(*this);
    build(false);
    Error err = updater->runUpdateCheck(Context(), true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(app.board().currentUpdateStatus(), "error");
    // The recorded error carries the prefix "updater: ", the returned one does not.
    EXPECT_EQ(updateErr(), "updater: " + c.want);
    EXPECT_FALSE(exists(exe + ".update"));
    EXPECT_EQ(launchCount(), 0u);
    EXPECT_EQ(readAll(exe), "the running agent");
  }
}

TEST_F(UpdateCheckTest, TheRunningVersionOrAnOlderOneIsUpToDate) {
  for (const char* version : {"1.0.25", "v1.0.25.0", "1.0.24", "0.9"}) {
    SCOPED_TRACE(version);
    build();
    offer(version);
    Error err = updater->runUpdateCheck(Context(), false);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(app.board().currentUpdateStatus(), "up_to_date");
    // Requests are never cleared during the test, so the count also covers the versions tried
    // before this one.
    EXPECT_EQ(requestsFor("/payload.exe"), 0) << "nothing is downloaded";
  }
}

TEST_F(UpdateCheckTest, ARedirectToPlainHttpIsRefused) {
  // Counts connections, so the 0 below shows that the redirect is refused before anything is sent
  // in plain text, not merely after the answer has come.
  PlainListener plain;
  serve("/manifest.json",
        redirectAnswer("http://127.0.0.1:" + std::to_string(plain.port()) + "/manifest.json"));
  build();
  Error err = updater->runUpdateCheck(Context(), true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "update redirects must remain on HTTPS");
  EXPECT_EQ(plain.connections(), 0);
  // A redirect to https is followed.
  offer("1.0.26");
  {
    // The server's handler reads answers under this mutex. serve() locks it too and must not be
    // called in this block, as std::mutex is not recursive. The manifest is copied to its new path
    // before the redirect replaces it, and it still verifies there, because the signature covers
    // version, URL and digest but not the place the manifest came from.
    std::lock_guard<std::mutex> g(mu);
    answers["/signed.json"] = answers["/manifest.json"];
    answers["/manifest.json"] = redirectAnswer(server.origin() + "/signed.json");
  }
  err = updater->runUpdateCheck(Context(), true);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(app.board().currentUpdateStatus(), "installing");
}

TEST_F(UpdateCheckTest, APayloadCutShortOrStalledLeavesNoDownload) {
  // Set before build(), which copies a timeout above zero into the client's options.
  timeout = std::chrono::seconds(2);
  build();
  // The connection closes before the declared length has arrived.
  HttpAnswer cut = okAnswer(payload.substr(0, 5000));
  // 5000 bytes are sent while 100013 are declared, so the end of the connection can be told from
  // the end of the payload.
  cut.declaredLength = payload.size();
  serve("/payload.exe", cut);
  Error err = updater->runUpdateCheck(Context(), true);
  ASSERT_TRUE(err);
  EXPECT_FALSE(exists(exe + ".update"));
  EXPECT_EQ(app.board().currentUpdateStatus(), "error");
  // The server stops sending halfway: the exchange's time limit ends it.
  cut.stallAfterBody = true;
  serve("/payload.exe", cut);
  err = updater->runUpdateCheck(Context(), true);
  ASSERT_TRUE(err);
  EXPECT_FALSE(exists(exe + ".update"));
  EXPECT_EQ(launchCount(), 0u);
}

TEST_F(UpdateCheckTest, AFailedUpdaterStartRemovesTheDownloadAndDisarms) {
  build();
  // The fake launch returns this error after recording the call, so the check fails at its last
  // step, with the payload already downloaded and verified.
  launchError = Error::make("CreateProcess failed");
  Error err = updater->runUpdateCheck(Context(), true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "CreateProcess failed");
  EXPECT_EQ(updateErr(), "updater: CreateProcess failed");
  EXPECT_FALSE(exists(exe + ".update"));
  EXPECT_TRUE(app.audio().ArmUpdateIfIdle()) << "the engine was disarmed";
  // The successful call above has itself armed the engine; this takes it back.
  app.audio().DisarmUpdate();
}

TEST_F(UpdateCheckTest, AnAutomaticCheckWaitsForTheWindowAndAManualOneDoesNot) {
  build();  // the default window: 04:00-05:00 Korea time; the clock shows 13:00
  Error result;
  // The check blocks on the fake clock until the window opens, so it needs a thread of its own
  // while this one moves the time.
  std::thread check([&] { result = updater->runUpdateCheck(Context(), false); });
  // Returns once the check is asleep. Reading the status or moving the clock earlier would race
  // with the download.
  clock.awaitSleepers(1);
  EXPECT_EQ(app.board().currentUpdateStatus(), "waiting");
  EXPECT_TRUE(exists(exe + ".update"));
  clock.set(kstToday(27, 59));  // 03:59 the next day
  // The check has to be asleep at 03:59 as well, one minute before the window opens.
  clock.awaitSleepers(1);
  EXPECT_EQ(app.board().currentUpdateStatus(), "waiting");
  EXPECT_EQ(launchCount(), 0u);
  clock.set(kstToday(28, 0));  // 04:00
  // result is written by the other thread and may be read only after the join.
  check.join();
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(app.board().currentUpdateStatus(), "installing");
  EXPECT_EQ(launchCount(), 1u);
}

TEST_F(UpdateCheckTest, VoicePlayingFor20MinutesDefersTheUpdate) {
  cfg.deviceNumber = "PC-AB12-CD34-EF56";  // an enrolled PC may play
  build();
  Error on = app.settings().setActive(true);
  ASSERT_FALSE(on) << on.message();
  Error queued = app.audio().enqueueClip(fixture("tone-440-40s-8000-mono.mp3"), {});
  ASSERT_FALSE(queued) << queued.message();
  ASSERT_TRUE(app.audio().VoicePlaying());  // nothing pulls the output: it stays playing
  Error result;
  // A manual check ignores the window, so at 13:00 only the playing voice can hold it back.
  std::thread check([&] { result = updater->runUpdateCheck(Context(), true); });
  // The check waits a second at a time while the voice plays.
  clock.awaitSleepers(1);
  // The limit is tested from both sides: after 19 minutes the check still waits and keeps its
  // download, and the one minute added below makes 20, at which it gives up and removes the file.
  clock.advance(std::chrono::minutes(19));
  clock.awaitSleepers(1);
  EXPECT_EQ(app.board().currentUpdateStatus(), "waiting");
  EXPECT_TRUE(exists(exe + ".update"));
  clock.advance(std::chrono::minutes(1));
  check.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result.message(), "voice remained active; update deferred");
  EXPECT_EQ(updateErr(), "updater: voice remained active; update deferred");
  EXPECT_FALSE(exists(exe + ".update"));
  EXPECT_EQ(launchCount(), 0u);
}

TEST_F(UpdateCheckTest, UpdateNowSupersedesAWaitingCheck) {
  build();
  // startManualCheck() takes no context and relies on a run begun on the agent; without one it
  // answers kNotStarted, as HalfAConfiguredSourceGivesWayToTheBuiltInOne shows.
  auto [runBound, cancel] = app.run().beginRun(Context());
  auto& run = runBound;  // a plain variable: lambdas capture it
  Error automatic;
  std::thread check([&] { automatic = updater->runUpdateCheck(run, false); });
  clock.awaitSleepers(1);
  ASSERT_EQ(app.board().currentUpdateStatus(), "waiting");
  // Another automatic check does not take over.
  Error second = updater->runUpdateCheck(run, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.message(), "update installation is already in progress");

  EXPECT_EQ(updater->startManualCheck(), bv::UpdateNowAnswer::kAccepted);
  check.join();
  // The superseded check ends as canceled, which is not recorded as an update error.
  EXPECT_TRUE(bv::is(automatic, bv::errCanceled())) << automatic.message();
  // The manual check installs without the window, once the superseded one
  // has cleaned up.
  for (int i = 0; i < 500 && launchCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The manual check runs on a thread the test cannot join, hence the polling above, which sleeps
  // at most 500 times 20 ms, about 10 seconds of real time.
  EXPECT_EQ(launchCount(), 1u);
  EXPECT_EQ(app.board().currentUpdateStatus(), "installing");
  EXPECT_EQ(updateErr(), "") << "the superseded check recorded nothing";
  // One request comes from the waiting check and one from the manual check, so the refused
  // automatic check was turned away before it fetched anything.
  EXPECT_EQ(requestsFor("/manifest.json"), 2);
  EXPECT_EQ(updater->startManualCheck(), bv::UpdateNowAnswer::kInstalling);
  cancel();
}

TEST_F(UpdateCheckTest, TheLoopChecksAtStartAndEvery24Hours) {
  build();
  // The running version itself is offered, so a check ends as up to date and the loop goes on. A
  // newer one would lead to an installation, which ends the run.
  offer("1.0.25");
  auto [runBound, cancel] = app.run().beginRun(Context());
  auto& run = runBound;  // a plain variable: lambdas capture it
  std::thread loop([&] { updater->updateLoop(run); });
  // The loop sleeps only after its first check, so the count below is settled.
  clock.awaitSleepers(1);
  EXPECT_EQ(requestsFor("/manifest.json"), 1);
  // 23 hours must not cause a second check; the hour added below completes the 24.
  clock.advance(std::chrono::hours(23));
  clock.awaitSleepers(1);
  EXPECT_EQ(requestsFor("/manifest.json"), 1);
  clock.advance(std::chrono::hours(1));
  // Waking the loop does not mean its request has arrived yet, so this polls in real time.
  // awaitSleepers() could still count the sleep that is just ending.
  for (int i = 0; i < 500 && requestsFor("/manifest.json") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(requestsFor("/manifest.json"), 2);
  cancel();
  // The loop uses the updater, so it must have returned before build() replaces that object.
  loop.join();

  // Without a source the loop ends at once.
  cfg.updateManifestURL.clear();
  cfg.updatePublicKey.clear();
  // With false, build() does not fill in the source that was just cleared.
  build(false);
  // Called on the test's own thread: a loop that did not return here would hang the test.
  updater->updateLoop(Context());
  EXPECT_EQ(app.board().currentUpdateStatus(), "not_configured");
}

TEST_F(UpdateCheckTest, HalfAConfiguredSourceGivesWayToTheBuiltInOne) {
  // Only the URL is set, not the key. Such a source counts as no source at all, so updateSource()
  // is empty and does not hold the lone URL.
  cfg.updateManifestURL = "https://configured.invalid/manifest.json";
  build(false);
  EXPECT_TRUE(app.gate().updateSource().empty());
  EXPECT_EQ(app.board().currentUpdateStatus(), "not_configured");
  EXPECT_EQ(updater->startManualCheck(), bv::UpdateNowAnswer::kNotConfigured);
  Error err = updater->checkUpdate(Context(), true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "updates are not configured");

  // Takes effect on the agent already built: board and updater see the new source without another
  // build().
  app.gate().setBuiltinUpdateSource({server.origin() + "/manifest.json", signer.publicKeyBase64()});
  EXPECT_EQ(app.gate().updateSource().manifestURL, server.origin() + "/manifest.json");
  EXPECT_EQ(app.board().currentUpdateStatus(), "configured");
  // A source is there now, but no run has begun that the manual check could belong to.
  // runUpdateCheck() below works all the same, as it is given its context directly.
  EXPECT_EQ(updater->startManualCheck(), bv::UpdateNowAnswer::kNotStarted);
  err = updater->runUpdateCheck(Context(), true);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(app.board().currentUpdateStatus(), "installing");
}

// Returns the mark left in the data folder, or an empty string when there is none, which is not an
// error. EXPECT is used because a fatal assertion cannot stand in a function that returns a value.
std::string rolledBackMark(const std::string& dataDir) {
  auto [version, err] = bv::readRolledBackVersion(dataDir);
  EXPECT_FALSE(err) << err.message();
  return version;
}

// 1.0.26 cannot start on this PC: the real updater rolls it back. The
// agent that comes back skips it in its automatic checks, even inside the
// update window, and installs it when pc/update-now asks; once 1.0.26 runs,
// it is skipped no more.
TEST_F(UpdateCheckTest, ARolledBackVersionIsSkippedByTheAutomaticCheckAndInstalledByUpdateNow) {
  UpdateFolder f;
  exe = f.exe;
  std::string old = f.standIn(exe, "update-stays-up", "old");
  build();
  Error err = updater->runUpdateCheck(Context(), true);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(launchCount(), 1u);
  // A copy, since launches is cleared further down.
  bv::UpdateLaunch l = launches[0];
  // The payload is no program: it fails to start and the old one comes back.
  Error installed = bv::installUpdate(l.payload, l.target, l.sha256, {}, 60000);
  EXPECT_TRUE(installed);
  EXPECT_EQ(readAll(exe), old);
  // The old program records its start on its own time, possibly after installUpdate() has
  // returned, so the record is awaited. The assertion also guards the index below.
  ASSERT_EQ(f.awaitStarts(1).size(), 1u);
  EXPECT_EQ(f.starts()[0].tag, "old");

  // The old agent starts again, inside the update window.
  updater.reset();
  app.reset();
  launches.clear();
  // 28:30 is 04:30 on the next day, inside the 04:00-05:00 window, so a missing installation can
  // only be due to the mark.
  clock.set(kstToday(28, 30));
  build();
  // Combines the result the updater left beside the executable with the hand-over record in the
  // data folder, and marks the version if the two belong together.
  updater->reviewLastUpdate();
  EXPECT_EQ(rolledBackMark(cfg.dataDir), "1.0.26");
  // Requests add up over the whole test and the first installation has already fetched the
  // payload, so the count is compared with this value and not with 0.
  int downloads = requestsFor("/payload.exe");
  err = updater->runUpdateCheck(Context(), false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(app.board().currentUpdateStatus(), "up_to_date");
  EXPECT_EQ(requestsFor("/payload.exe"), downloads) << "nothing is downloaded";
  EXPECT_FALSE(exists(exe + ".update"));
  EXPECT_EQ(launchCount(), 0u);
  // Once more, as the 24-hour loop would.
  err = updater->runUpdateCheck(Context(), false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(launchCount(), 0u);

  // pc/update-now installs it all the same.
  auto [runBound, cancel] = app.run().beginRun(Context());
  EXPECT_EQ(updater->startManualCheck(), bv::UpdateNowAnswer::kAccepted);
  for (int i = 0; i < 500 && launchCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(launchCount(), 1u);
  EXPECT_EQ(app.board().currentUpdateStatus(), "installing");
  EXPECT_EQ(rolledBackMark(cfg.dataDir), "1.0.26") << "skipped until it runs";
  cancel();

  // 1.0.26 runs.
  updater.reset();
  app.reset();
  // build() gives this to the agent as its running version; running the marked version is what
  // lifts the mark.
  version = "1.0.26";
  build();
  updater->reviewLastUpdate();
  EXPECT_EQ(rolledBackMark(cfg.dataDir), "");
}

// What the agent's start makes of the updater's word, the version it handed
// over last and the mark of a version that rolled back.
TEST_F(UpdateCheckTest, TheNextStartLearnsWhatBecameOfTheLastUpdate) {
  const std::string digest = bv::sha256Hex("1.0.26's payload");
  const std::string otherDigest = bv::sha256Hex("another payload");
  auto rolledBack = [](const std::string& sha) {
    return std::optional<bv::UpdaterResult>(bv::UpdaterResult{true, sha, ""});
  };
  auto failed = [](const std::string& sha, const std::string& why) {
    return std::optional<bv::UpdaterResult>(bv::UpdaterResult{false, sha, why});
  };
  const std::optional<bv::UpdateHandOver> handedOver = bv::UpdateHandOver{"1.0.26", digest};
  const std::string changed = "update payload changed after verification";
  // One start of the agent per row. An absent result means the updater left no word, an absent
  // handOver that no version was handed over, and an empty mark that no version is being skipped.
  struct Case {
    const char* name;
    std::string running;
    std::optional<bv::UpdaterResult> result;
    std::optional<bv::UpdateHandOver> handOver;
    std::string markBefore;
    // A rollback sets the mark only if its digest equals the one handed over: digest gives
    // "1.0.26", otherDigest leaves "". The mark goes when the running version is newer than it, as
    // 1.0.28 is against 1.0.27, or is the version handed over, as 1.0.26 is even against a mark of
    // 1.0.27. Running 1.0.25 keeps a mark of 1.0.26.
    std::string markAfter;
    std::string error;
  } cases[] = {
      {"the version handed over rolled back", "1.0.25", rolledBack(digest), handedOver, "",
       "1.0.26", ""},
      {"it rolled back and replaces an older mark", "1.0.25", rolledBack(digest), handedOver,
       "1.0.24.9", "1.0.26", ""},
      {"a rollback of a payload not handed over", "1.0.25", rolledBack(otherDigest), handedOver, "",
       "", ""},
      {"a rollback with nothing handed over", "1.0.25", rolledBack(digest), std::nullopt, "", "",
       ""},
      {"the payload changed: no mark, the error", "1.0.25", failed(digest, changed), handedOver, "",
       "", "updater: " + changed},
      {"the payload changed: an earlier mark stays", "1.0.25", failed(digest, changed), handedOver,
       "1.0.27", "1.0.27", "updater: " + changed},
      {"the version handed over runs", "1.0.26", std::nullopt, handedOver, "1.0.26", "", ""},
      {"a version handed over runs, older than the mark", "1.0.26", std::nullopt, handedOver,
       "1.0.27", "", ""},
      {"a version newer than the mark runs", "1.0.28", std::nullopt, std::nullopt, "1.0.27", "",
       ""},
      {"an older version runs: the mark stays", "1.0.25", std::nullopt, handedOver, "1.0.26",
       "1.0.26", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data folder outlives the rows, so the mark is overwritten and the hand-over record
    // removed before the row sets up its own.
    ASSERT_FALSE(bv::writeRolledBackVersion(cfg.dataDir, c.markBefore));
    bv::fs::removeFile(bv::updateHandOverPath(cfg.dataDir));
    if (c.handOver) {
      ASSERT_FALSE(bv::writeUpdateHandOver(cfg.dataDir, *c.handOver));
    }
    if (c.result) {
      // The result is stored by the executable's path, while the mark and the hand-over record
      // belong to the data folder.
      ASSERT_FALSE(bv::writeUpdaterResult(exe, *c.result));
    }
    version = c.running;
    build();
    updater->reviewLastUpdate();
    EXPECT_EQ(rolledBackMark(cfg.dataDir), c.markAfter);
    EXPECT_EQ(updateErr(), c.error);
    EXPECT_EQ(app.board().currentUpdateStatus(), c.error.empty() ? "configured" : "error");
    // A result left in place would be applied again at the following start.
    EXPECT_FALSE(exists(bv::updaterResultPath(exe))) << "read once";
    updater.reset();
    app.reset();
  }
}

// What a stopped agent or a killed updater left unfinished goes at the next
// start; the executable and a whole backup stay.
TEST_F(UpdateCheckTest, TheNextStartRemovesUnfinishedUpdateFiles) {
  writeAll(exe + ".update", "half a download");
  writeAll(exe + ".previous.tmp", "half a backup");
  writeAll(exe + ".previous", "the whole backup");
  // Needs only the executable's path, so no agent is built here.
  bv::removeUpdateLeftovers(exe);
  EXPECT_FALSE(exists(exe + ".update"));
  EXPECT_FALSE(exists(exe + ".previous.tmp"));
  EXPECT_EQ(readAll(exe + ".previous"), "the whole backup");
  EXPECT_EQ(readAll(exe), "the running agent");
  bv::removeUpdateLeftovers(exe);  // nothing left to remove is no fault
}

}  // namespace
}  // namespace bvtest
