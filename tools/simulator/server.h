// The simulator's two listeners: the service's TLS origin (enrolment and
// the broker websocket) and a plain loopback port whose /api/v1/ requests
// are forwarded to the connected agent, for callers that hold the run's
// token.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "local_pki.h"
#include "simulator.h"

namespace bvsim {

struct ServerOptions {
  int tlsPort = 0;  // 0: any free port
  int apiPort = 0;
  LocalPki pki;
  // How long a forwarded request may wait for the agent's answer.
  std::chrono::seconds answerTimeout{120};
  // The per-run token a caller of the loopback port must present (see
  // ApiGate).
  std::string apiToken;
  // The folder whose files the TLS origin serves as the download host's
  // update files (kUpdatesPrefix + NAME); empty: none (404).
  std::string updatesDir;
};

struct ServerPorts {
  int tls = 0;
  int api = 0;
};

// Serves on 127.0.0.1 (and ::1 where it can) until SIGINT or SIGTERM;
// `ready` is called once both ports listen.
bv::Error serve(const ServerOptions& options, Registry& registry,
                const std::function<void(ServerPorts)>& ready);

}  // namespace bvsim
