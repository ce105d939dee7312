/*
 * Fetches the signed manifest and, when it offers a newer version, downloads the payload, waits
 * for a fitting moment, hands it to the updater and shuts the agent down. The daily loop and the
 * manual request both go through runUpdateCheck, which lets one check at a time own run_ under mu_
 * and records its outcome in the status. The version and digest written before the hand-over let
 * reviewLastUpdate match the updater's result after a restart and keep or clear the mark that
 * makes automatic checks skip a rolled back version.
 */
#include "update/update_check.h"

#include <optional>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/monotonic_clock.h"
#include "base/strings.h"
#include "base/url.h"
#include "update/install_system.h"
#include "update/manifest.h"
#include "update/update_record.h"
#include "update/updater.h"

namespace bv {

namespace {

constexpr Duration kUpdateEvery = std::chrono::hours(24);
constexpr Duration kVoiceIdleLimit = std::chrono::minutes(20);

const Error& errAlreadyInProgress() {
  static const Error e = Error::make("update installation is already in progress");
  return e;
}

// An https URL with a host (the scheme in any letter case).
bool httpsURL(const std::string& raw) {
  auto [u, err] = parseUrl(raw);
  return !err && u.scheme == "https" && !u.host.empty();
}

// A redirect away from https fails the exchange with the update's own text;
// the cause stays recognisable.
Error exchangeError(const Error& err) {
  // Matched by cause, not by text, so that a redirect error wrapped on its way here is still
  // found.
  if (is(err, errInsecureRedirect()))
    return Error::withCauses("update redirects must remain on HTTPS", {err});
  return err;
}

}  // namespace

UpdateOptions defaultUpdateOptions() {
  UpdateOptions o;
  o.executablePath = [] { return fs::executablePath(); };
  o.pid = currentProcessId();
  o.launch = [](const UpdateLaunch& l) {
    return launchUpdateHelper(l.executable, l.payload, l.target, l.parentPid, l.configPath,
                              l.sha256);
  };
  return o;
}

// The running check: cancelling it supersedes it; done is set once it has
// ended and cleaned up (its download removed).
struct Updater::CheckRun {
  CancelFunc cancel;
  Event done;
};

Updater::Updater(UpdaterParts parts, UpdateOptions options)
    : parts_(parts), opts_(std::move(options)) {
  // What a test leaves unset is the real agent's.
  UpdateOptions real = defaultUpdateOptions();
  if (!opts_.executablePath) opts_.executablePath = std::move(real.executablePath);
  if (!opts_.launch) opts_.launch = std::move(real.launch);
  if (opts_.pid <= 0) opts_.pid = real.pid;
}

Updater::~Updater() {
  {
    // The lock covers only the cancelling: a check that is ending needs mu_ to clear run_, so it
    // must be free before the workers are closed.
    std::lock_guard<std::mutex> g(mu_);
    if (run_) run_->cancel();
  }
  workers_.close();
}

UpdateClocks Updater::clocks() {
  return {opts_.dayClock ? *opts_.dayClock : parts_.clock,
          opts_.waitClock ? *opts_.waitClock : monotonicClock()};
}

void Updater::updateLoop(const Context& ctx) {
  if (parts_.gate.updateSource().empty()) return;
  Clock& wait = clocks().wait;
  TimePoint next = wait.now();
  for (;;) {
    runUpdateCheck(ctx, false);
    // A 24-hour ticker: a check that took longer skips the ticks it missed.
    TimePoint now = wait.now();
    // Moves next on by at least one interval: a check begun at hour 0 that ends at hour 30 takes
    // it to 24 and then 48, so the loop sleeps 18 hours.
    do {
      next += kUpdateEvery;
    } while (next <= now);
    if (sleepFor(ctx, next - now, wait)) return;
  }
}

Error Updater::runUpdateCheck(const Context& ctx, bool manual) {
  std::unique_lock<std::mutex> lk(mu_);
  // An automatic check gives way to whichever check is running; a manual one does so only when the
  // status is "installing".
  if (run_) {
    if (!manual || parts_.status.currentUpdateStatus() == "installing")
      return errAlreadyInProgress();
    // A manual check supersedes the running one once it has cleaned up.
    std::shared_ptr<CheckRun> previous = run_;
    previous->cancel();
    // The running check needs mu_ to clear run_; waiting for its end with the lock held would
    // block both.
    lk.unlock();
    if (previous->done.wait(ctx) == WaitResult::kCancelled) return ctx.err();
    lk.lock();
    // Another caller may have taken the free place between the wait and this lock.
    if (run_) return errAlreadyInProgress();
  }
  // Cancelling the child leaves ctx untouched; that difference tells a superseded check from the
  // end of the whole run below.
  auto [child, cancel] = withCancel(ctx);
  auto me = std::make_shared<CheckRun>();
  me->cancel = cancel;
  run_ = me;
  lk.unlock();

  Error err = checkUpdate(child, manual);
  if (err && child.done() && !ctx.done()) {
    // Superseded: the check that took over records its own outcome.
  } else if (err) {
    parts_.status.setUpdateError(wrap("updater", err));
  } else {
    parts_.status.setUpdateError(Error());
  }

  cancel();
  lk.lock();
  // run_ is cleared before done is set: a manual check woken by done must find the place free, or
  // it would answer that an installation is in progress.
  if (run_ == me) run_.reset();
  lk.unlock();
  me->done.set();
  return err;
}

Error Updater::checkUpdate(const Context& ctx, bool manual) {
  UpdateSource source = parts_.gate.updateSource();
  if (source.empty()) return Error::make("updates are not configured");
  parts_.status.setUpdateStatus("checking");
  if (!httpsURL(source.manifestURL)) return Error::make("manifest URL must use HTTPS");

  auto [answer, getErr] =
      httpDo(ctx, opts_.client, "GET", source.manifestURL, {}, "", kMaxManifestBytes);
  if (getErr) return exchangeError(getErr);
  if (answer.status != 200)
    return Error::make("manifest HTTP status " + std::to_string(answer.status));
  auto [manifest, decodeErr] = decodeManifest(answer.body);
  if (decodeErr) return decodeErr;

  auto [key, keyErr] = base64Decode(source.publicKey);
  if (keyErr || key.size() != 32)
    return Error::make("configured Ed25519 public key must be Base64-encoded 32 bytes");
  auto [signature, sigErr] = base64Decode(manifest.signature);
  if (sigErr) return Error::make("manifest signature is not valid Base64");
  // The signature covers version, url and digest, so none of them is acted on before this check
  // passes.
  if (!ed25519Verify(key, signedMessage(manifest), signature))
    return Error::make("manifest signature verification failed");
  if (!validManifestVersion(manifest.version)) return Error::make("manifest version is invalid");
  // Below 1 means equal or older: with 1.4 running, an offered 1.4.0 or 1.3 stops here.
  if (compareVersion(manifest.version, parts_.status.version()) < 1) {
    parts_.status.setUpdateStatus("up_to_date");
    return Error();
  }
  std::string dataDir = parts_.settings.config().dataDir;
  if (!manual) {
    // A version that rolled back here is installed again only when asked
    // for (pc/update-now).
    auto [rolledBack, markErr] = readRolledBackVersion(dataDir);
    if (markErr) logLine("update: " + markErr.message());
    // Without the test for empty, an absent mark would match a version such as "0", because an
    // empty text compares as 0.
    if (!rolledBack.empty() && compareVersion(manifest.version, rolledBack) == 0) {
      logLine("update " + manifest.version +
              " skipped: it rolled back on this PC (pc/update-now installs it)");
      parts_.status.setUpdateStatus("up_to_date");
      return Error();
    }
  }

  parts_.status.setUpdateStatus("downloading");
  if (!httpsURL(manifest.url)) return Error::make("signed payload URL must use HTTPS");
  auto [exe, exeErr] = opts_.executablePath();
  if (exeErr) return exeErr;
  // removeUpdateLeftovers builds the same name to clear an unfinished download; the suffix must
  // stay the same in both.
  std::string payload = exe + ".update";
  if (Error err = download(ctx, manifest.url, payload, manifest.sha256)) return err;

  parts_.status.setUpdateStatus("waiting");
  // Success means that playback is armed for the update, so a failed launch further down has to
  // disarm it again.
  if (Error err = waitForUpdateInstallReady(ctx, parts_.gate, parts_.playback, clocks(), opts_.poll,
                                            manual)) {
    fs::removeFile(payload);
    return err;
  }
  bool pausedMusic = parts_.playback.holdMusicForUpdate();
  parts_.status.setUpdateStatus("installing");
  // Told to the next start, which learns from the updater whether it stayed.
  std::string digest = asciiLower(manifest.sha256);
  // A failure here does not stop the installation, but reviewLastUpdate may then find no matching
  // digest and leave a rolled back version unmarked.
  if (Error err = writeUpdateHandOver(dataDir, {manifest.version, digest})) {
    logLine("update: " + err.message());
  }
  if (Error err =
          opts_.launch({exe, payload, exe, opts_.pid, parts_.settings.configPath(), digest})) {
    fs::removeFile(payload);
    parts_.playback.disarmUpdate(pausedMusic);
    return err;
  }
  logLine("update " + manifest.version + " handed to the updater; the agent ends its run");
  // Only reached once the launch has succeeded; after a failed one the agent keeps running.
  parts_.run.shutdown();
  return Error();
}

// Streams the payload into the file and its digest in one pass; on any
// failure the file is removed.
Error Updater::download(const Context& ctx, const std::string& url, const std::string& path,
                        const std::string& sha256) {
  Sha256 digest;
  uint64_t copied = 0;
  // One byte over the cap is enough to know that the payload is too large.
  const uint64_t keep = opts_.maxPayload + 1;
  Error err = fs::writeFileStreamSynced(path, [&](const auto& put) -> Error {
    HttpStreamHandlers handlers;
    // Any status but 200 fails here, so that an error page is not taken for the payload.
    handlers.head = [](int status, const http::Headers&) -> Error {
      if (status != 200) return Error::make("payload HTTP status " + std::to_string(status));
      return Error();
    };
    handlers.body = [&](std::string_view piece) -> Error {
      // copied stays below keep until the last piece, so the subtraction cannot wrap. With a cap
      // of 10, keep is 11: after 8 bytes a piece of 5 is cut to 3, copied becomes 11, and the size
      // check after the transfer refuses the payload.
      bool last = piece.size() >= keep - copied;
      if (last) piece = piece.substr(0, keep - copied);
      digest.update(piece);
      copied += piece.size();
      if (Error e = put(piece)) return e;
      return last ? errStopBody() : Error();
    };
    auto [status, getErr] = httpStream(ctx, opts_.client, "GET", url, {}, "", handlers);
    (void)status;
    return exchangeError(getErr);
  });
  if (err) {
    fs::removeFile(path);
    return err;
  }
  // An empty or oversized payload gives the same error as a wrong digest. The digest is of the
  // bytes as they arrived, not of the file read back.
  if (copied == 0 || copied > opts_.maxPayload ||
      hexEncode(digest.finish()) != asciiLower(sha256)) {
    fs::removeFile(path);
    return Error::make("signed payload SHA-256 mismatch");
  }
  return Error();
}

// Answers before the check has run: kAccepted says only that a worker took it, and its outcome
// appears in the status. The run must have started, because the check lives under the run's
// context.
UpdateNowAnswer Updater::startManualCheck() {
  if (parts_.gate.updateSource().empty()) return UpdateNowAnswer::kNotConfigured;
  if (parts_.status.currentUpdateStatus() == "installing") return UpdateNowAnswer::kInstalling;
  if (!parts_.run.runStarted()) return UpdateNowAnswer::kNotStarted;
  Context run = parts_.run.runContext();
  if (!workers_.start("manual update check", [this, run] { runUpdateCheck(run, true); }))
    return UpdateNowAnswer::kNotStarted;
  return UpdateNowAnswer::kAccepted;
}

// Meant for the start after a hand-over. Problems with the files are logged and do not stop the
// review, so the mark is still looked at when the executable's path or the updater's result cannot
// be had.
void Updater::reviewLastUpdate() {
  std::string dataDir = parts_.settings.config().dataDir;
  auto [handOver, handOverErr] = readUpdateHandOver(dataDir);
  if (handOverErr) logLine("update: " + handOverErr.message());
  auto [exe, exeErr] = opts_.executablePath();
  if (exeErr) logLine("update: " + exeErr.message());
  std::optional<UpdaterResult> result;
  if (!exeErr) {
    auto [taken, takeErr] = takeUpdaterResult(exe);
    if (takeErr) logLine("update: " + takeErr.message());
    result = std::move(taken);
  }
  if (result && result->rolledBack) {
    // The result is tied to a version through the digest alone. Both sides compare as plain text,
    // which is why checkUpdate hands over the lower-case form.
    if (handOver && handOver->sha256 == result->sha256) {
      logLine("update " + handOver->version +
              " rolled back; the automatic checks skip it until pc/update-now or a newer version");
      if (Error err = writeRolledBackVersion(dataDir, handOver->version)) {
        logLine("update: " + err.message());
      }
    } else {
      logLine("update: the updater rolled back an update this agent did not hand over");
    }
  } else if (result) {
    Error err = Error::make(result->error.empty() ? "the updater failed" : result->error);
    logLine("update: the updater failed: " + err.message());
    parts_.status.setUpdateError(wrap("updater", err));
  }

  auto [rolledBack, markErr] = readRolledBackVersion(dataDir);
  if (markErr) logLine("update: " + markErr.message());
  if (rolledBack.empty()) return;
  // With 1.5 marked, a running 1.4 keeps the mark, while a running 1.5 or 1.6 clears it.
  bool outgrown = compareVersion(parts_.status.version(), rolledBack) >= 0;
  // Also clears the mark when the version handed over last is the one running, even if it is lower
  // than the marked one.
  bool installed = handOver && compareVersion(handOver->version, parts_.status.version()) == 0;
  if (outgrown || installed) {
    logLine("update " + rolledBack + " no longer skipped: " + parts_.status.version() + " runs");
    if (Error err = writeRolledBackVersion(dataDir, "")) logLine("update: " + err.message());
  }
}

// Must not run during a check, whose download uses the first of these names. A file that is not
// there is the normal case and is passed over silently.
void removeUpdateLeftovers(const std::string& executable) {
  for (const std::string& left : {executable + ".update", executable + ".previous.tmp"}) {
    Error err = fs::removeFile(left);
    if (!err) {
      logLine("removed the unfinished update file " + left);
    } else if (!is(err, errNotExist())) {
      logLine("update: " + err.message());
    }
  }
}

// Loops until voice is idle and armUpdate succeeds, and for an automatic check until the window is
// open as well. Returns without error only when armed. The day clock decides about the window; the
// wait clock measures the sleeps.
Error waitForUpdateInstallReady(const Context& ctx, UpdateGate& gate, Playback& playback,
                                UpdateClocks clocks, Duration poll, bool manual) {
  if (poll <= Duration::zero()) poll = std::chrono::seconds(1);
  for (;;) {
    if (!manual) {
      if (Error err = waitForUpdateWindow(ctx, gate, clocks, poll)) return err;
    }
    if (playback.voiceBusy()) {
      if (Error err = waitForVoiceIdle(ctx, playback, clocks.wait)) return err;
      // Waiting for voice can take up to 20 minutes, so an automatic check starts over with the
      // window, which may have closed meanwhile.
      continue;
    }
    // An automatic check arms only inside the window.
    if ((manual || gate.updateWindowOpen(clocks.day.now())) && playback.armUpdate()) {
      return Error();
    }
    if (Error err = sleepFor(ctx, poll, clocks.wait)) return err;
  }
}

// Returns at once when the window is open; otherwise it looks again after each poll and fails only
// when the sleep does, for example on cancelling.
Error waitForUpdateWindow(const Context& ctx, UpdateGate& gate, UpdateClocks clocks,
                          Duration poll) {
  if (poll <= Duration::zero()) poll = std::chrono::seconds(1);
  while (!gate.updateWindowOpen(clocks.day.now())) {
    if (Error err = sleepFor(ctx, poll, clocks.wait)) return err;
  }
  return Error();
}

// Looks once a second. The limit counts from this call, so each new wait gets the full 20 minutes;
// when it runs out, the error ends the check and checkUpdate removes the payload.
Error waitForVoiceIdle(const Context& ctx, Playback& playback, Clock& waitClock) {
  TimePoint giveUp = waitClock.now() + kVoiceIdleLimit;
  while (playback.voiceBusy()) {
    if (waitClock.now() >= giveUp) return Error::make("voice remained active; update deferred");
    if (Error err = sleepFor(ctx, std::chrono::seconds(1), waitClock)) return err;
  }
  return Error();
}

}  // namespace bv
