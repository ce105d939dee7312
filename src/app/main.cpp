// Process entry: the command line, the four ways a process runs (apply an
// update, hand an open request to the running agent, the setup page, the
// agent), the single-instance mutex, the log file and the start-up failure
// boxes.
#include <cstdio>
#include <string>
#include <vector>

#include "app/agent.h"
#include "app/args.h"
#include "app/flags.h"
#include "app/instance.h"
#include "app/memory.h"
#include "app/setup.h"
#include "app/signals.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "config/config.h"
#include "config/config_migration.h"
#include "core/defaults.h"
#include "core/ensure_config.h"
#include "desktop/activation.h"
#include "desktop/native_message.h"
#include "desktop/open_requests.h"
#include "update/updater.h"

namespace bv {
namespace {

// Marks every failure of the open-request path.
const char kActivationErrorKind = 0;

// Tags the error with the address of kActivationErrorKind, which main looks for with asKind. The
// original goes in as the one cause, because main takes the box's text from causes().front().
Error activationError(const Error& err) {
  return Error::ofKind(&kActivationErrorKind, err.message(), {err});
}

struct ExitRequest {
  int code = -1;  // >= 0: end the process with this code at once
};

// The open request a link asks for (the parser has refused a link that
// comes with anything else).
Result<ActivationKind> startupActivation(const std::string& protocol) {
  if (protocol.empty()) return {ActivationKind::kNone, Error()};
  if (Error err = validateProtocolURL(protocol)) return {ActivationKind::kNone, err};
  return {ActivationKind::kProtocol, Error()};
}

// Reports in two ways: the returned Error ends in a message box and exit code 1, while exit.code,
// once set to 0 or more, ends the process without a box.
Error run(const std::vector<std::string>& args, ExitRequest& exit) {
  CommandLineResult parsed = parseCommandLine(args, defaultConfigPath());
  if (parsed.status != ParseStatus::kOk) {
    if (!parsed.error.empty()) std::fprintf(stderr, "%s\n", parsed.error.c_str());
    std::fputs(parsed.usage.c_str(), stderr);
    exit.code = parsed.status == ParseStatus::kHelp ? 0 : 2;
    return Error();
  }
  const CommandLine& line = parsed.line;
  auto [kind, activationErr] = startupActivation(line.protocol);
  if (activationErr) return activationError(activationErr);

  // Comes before the mutex is taken, so a running agent doesn't turn the update into an early
  // return.
  if (line.applyUpdate) return applyUpdate(line.positional);

  auto [instance, instanceErr] = acquireNamedInstance(kInstanceMutexName);
  if (instanceErr) return instanceErr;
  // Another process holds the mutex: this one passes on its open request, if it has one, and ends
  // with code 0.
  if (!instance.acquired) {
    if (kind != ActivationKind::kNone) {
      if (Error err = forwardActivation(kind)) return activationError(err);
    }
    return Error();
  }
  ScopeExit release([letGo = instance.release] { letGo(); });

  if (line.config.empty()) return Error::make("cannot determine installation configuration path");
  auto [path, absErr] = fs::absolutePath(line.config);
  if (absErr) return absErr;

  // Only the default location takes over legacy files, and it must do so before ensureConfig looks
  // at the path. A configuration named elsewhere is left out of the migration.
  if (path == defaultConfigPath()) {
    if (Error err = migrateLegacyConfigs(path, legacyConfigPath)) return err;
  }

  auto [cfg, cfgErr] = ensureConfig(path, line.server);
  if (cfgErr) return cfgErr;
  // The log's place comes from the configuration, so errors returned above this line reach main
  // with no log file attached.
  attachLogFile(cfg.dataDir);

  if (line.setup) return runSetup(path);

  auto [ctx, cancel] = withCancel(Context());
  // Declared after the context and before the agent: on return the agent goes first, then the
  // watcher thread is stopped, and only then does the cancel it calls go.
  ScopeExit signals([stop = notifySignals(cancel)] { stop(); });

  auto [agent, agentErr] = Agent::build(path, buildVersion(), newOutputSink, cfg);
  if (agentErr) return agentErr;
  if (kind != ActivationKind::kNone) agent->requests().queueStartupActivation(kind);

  Error runErr = agent->Run(ctx);
  // A run that ends with the context's own error was stopped by a signal, which counts as a normal
  // end.
  if (runErr && !is(runErr, ctx.err())) return runErr;
  return Error();
}

// Also reached by errors from the update, the setup page and the agent's run. The message is
// logged and the file closed before the box appears.
void showStartupError(const Error& err) {
  logLine(err.message());
  closeLogFile();
  showNativeError("BELLVANE PC could not start",
                  "BELLVANE PC could not start. Existing installation credentials have not been "
                  "reset.\n\n" +
                      err.message() +
                      "\n\nKeep the configuration and any .tmp/.bak files. "
                      "Restore a verified configuration on the same Windows installation "
                      "(old per-user configurations require the original account) or contact "
                      "support.");
}

}  // namespace
}  // namespace bv

int main(int argc, char** argv) {
  using namespace bv;
  // Must precede the first thread: on glibc the limit doesn't remove heaps that threads already
  // have.
  setUpAllocator();
  ExitRequest exit;
  Error err = run(commandLineArguments(argc, argv), exit);
  if (exit.code >= 0 || !err) {
    closeLogFile();
    return exit.code >= 0 ? exit.code : 0;
  }
  if (Error marked = asKind(err, &kActivationErrorKind)) {
    logLine(err.message());
    closeLogFile();
    showNativeError(kOpenRequestBoxTitle, openRequestBoxText(marked.causes().front().message()));
  } else {
    showStartupError(err);
  }
  return 1;
}
