// The activation pipe between a second start and the running agent: the
// real pipe of the platform (a named pipe on Windows, a Unix socket on
// Linux), served on a thread of the test or by another process.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/ensure_config.h"
#include "desktop/activation_pipe.h"
#include "desktop/activation_pipe_io.h"
#include "desktop/activation_pipe_support.h"
#include "gtest/gtest.h"
#include "support/agent_parts.h"
#include "support/fake_clock.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using bvtest::PipeServerThread;
using SteadyClock = std::chrono::steady_clock;

const std::string kHelper = BV_TEST_HELPER_EXE;
const std::string kNotReached =
    "실행 중인 BELLVANE PC에 요청을 전달하지 못했습니다. 다른 Windows 사용자 계정에서 실행 "
    "중이거나 아직 시작 중일 수 있습니다";

// What the helper serving a pipe said, one item per ';'.
std::vector<std::string> said(const std::string& out) {
  std::vector<std::string> items;
  for (size_t at = 0, end; (end = out.find(';', at)) != std::string::npos; at = end + 1) {
    items.push_back(out.substr(at, end - at));
  }
  return items;
}

std::chrono::milliseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

TEST(ActivationPipe, KindTableHasTheProtocolLineOnly) {
  EXPECT_EQ(activationPipeMessage(ActivationKind::kProtocol), "protocol\n");
  EXPECT_EQ(activationPipeMessage(ActivationKind::kNone), "");
  EXPECT_EQ(activationKindOf("protocol\n"), ActivationKind::kProtocol);
  for (const char* other : {"protocol", "PROTOCOL\n", "protocol\r\n", "", "\n"}) {
    EXPECT_EQ(activationKindOf(other), ActivationKind::kNone) << other;
  }
  auto [name, err] = activationPipeName();
  ASSERT_FALSE(err) << err.message();
  auto [session, serr] = pipeio::currentSessionId();
  ASSERT_FALSE(serr) << serr.message();
  const std::string tail = "BellVanePC-9D8F25E0-3F3A-44AE-8C04-22F408E7C5DD-activate-" + session;
  ASSERT_GE(name.size(), tail.size());
  EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
}

// One connection served by serveActivationConnection, the client sending
// raw bytes: the accepted message gets "ok\n", every other one nothing, and
// the refusal says why.
TEST(ActivationPipe, OneConnectionAcceptsOnlyTheKindsMessage) {
  const Duration limit = 400ms;
  const std::string timedOut = "PC 열기 요청 응답 시간이 초과되었습니다";
  struct Case {
    const char* name;
    std::string sent;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"the protocol line", "protocol\n", ""},
      {"the 8 letters without a line feed", "protocol", timedOut},
      {"32 bytes without a line feed", std::string(32, 'p'), "PC 열기 요청이 너무 깁니다"},
      {"33 bytes with the line feed last", std::string(32, 'p') + "\n",
       "PC 열기 요청이 너무 깁니다"},
      {"another line", "open\n", "허용되지 않은 PC 열기 요청입니다"},
      {"the line in capitals", "PROTOCOL\n", "허용되지 않은 PC 열기 요청입니다"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string name = bvtest::testPipeName();
    auto [endBound, err] = pipeio::newServerEnd(name);
    auto& end = endBound;  // a plain variable: lambdas capture it
    ASSERT_FALSE(err) << err.message();
    auto [stopBound, serr] = pipeio::newStopEvent();
    auto& stop = stopBound;  // a plain variable: lambdas capture it
    ASSERT_FALSE(serr) << serr.message();
    ASSERT_FALSE(end->create());
    Result<ActivationKind> served;
    std::chrono::milliseconds took{};
    std::thread server([&] {
      auto start = SteadyClock::now();
      served = serveActivationConnection(*end, *stop, limit);
      took = since(start);
      end->disconnect();
    });
    auto client = bvtest::sendRaw(name, tc.sent);
    std::string reply = client != nullptr ? bvtest::replyOf(*client, 3s) : "";
    server.join();
    ASSERT_NE(client, nullptr);
    if (tc.refusal.empty()) {
      EXPECT_FALSE(served.err) << served.err.message();
      EXPECT_EQ(served.value(), ActivationKind::kProtocol);
      EXPECT_EQ(reply, "ok\n");
    } else {
      EXPECT_EQ(served.err.message(), tc.refusal);
      EXPECT_EQ(reply, "");
    }
    if (tc.refusal == timedOut) {
      EXPECT_GE(took, 400ms);
      EXPECT_LT(took, 3s);
    }
  }
}

// The server goes on after a refusal, and each accepted request reaches the
// handler once.
TEST(ActivationPipe, ServerKeepsServingAfterARefusal) {
  std::string name = bvtest::testPipeName();
  PipeServerThread server(name, 300ms);
  for (const char* bad : {"open\n", "protocol"}) {
    auto client = bvtest::sendRaw(name, bad);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(bvtest::replyOf(*client, 3s), "") << bad;
  }
  EXPECT_FALSE(forwardActivationNamed(name, ActivationKind::kProtocol, 5s));
  EXPECT_FALSE(forwardActivationNamed(name, ActivationKind::kProtocol, 5s));
  Error err = server.stop();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(server.servedKinds(),
            std::vector<ActivationKind>({ActivationKind::kProtocol, ActivationKind::kProtocol}));
}

// The one test on the real five seconds that the agent allows a client.
TEST(ActivationPipe, AnUnfinishedMessageIsGivenFiveSeconds) {
  std::string name = bvtest::testPipeName();
  PipeServerThread server(name, kActivationIoLimit);
  auto client = bvtest::sendRaw(name, "protocol");
  ASSERT_NE(client, nullptr);
  auto start = SteadyClock::now();
  EXPECT_EQ(bvtest::replyOf(*client, 20s), "");
  EXPECT_GE(since(start), 4900ms);
  EXPECT_LT(since(start), 15s);
  EXPECT_TRUE(server.servedKinds().empty());
}

// Cancellation ends the server at once and without an error, whether it
// waits for a client or for a client's message.
TEST(ActivationPipe, CancellingEndsTheServerAtOnce) {
  for (bool withClient : {false, true}) {
    SCOPED_TRACE(withClient ? "a client connected, silent" : "no client");
    std::string name = bvtest::testPipeName();
    PipeServerThread server(name, 60s);
    std::unique_ptr<pipeio::ClientEnd> client;
    if (withClient) {
      client = bvtest::sendRaw(name, "");
      ASSERT_NE(client, nullptr);
    }
    std::this_thread::sleep_for(200ms);
    auto start = SteadyClock::now();
    Error err = server.stop();
    EXPECT_FALSE(err) << err.message();
    EXPECT_LT(since(start), 2s);
  }
}

TEST(ActivationPipe, ClientTriesAgainUntilThePipeAppears) {
  std::string name = bvtest::testPipeName();
  Error forwarded;
  auto start = SteadyClock::now();
  std::thread client(
      [&] { forwarded = forwardActivationNamed(name, ActivationKind::kProtocol, 10s); });
  std::this_thread::sleep_for(700ms);
  PipeServerThread server(name);
  client.join();
  EXPECT_FALSE(forwarded) << forwarded.message();
  EXPECT_GE(since(start), 700ms);
  EXPECT_EQ(server.servedKinds(), std::vector<ActivationKind>({ActivationKind::kProtocol}));
}

TEST(ActivationPipe, ClientGivesUpWhenNobodyServes) {
  std::string name = bvtest::testPipeName();
  auto start = SteadyClock::now();
  Error err = forwardActivationNamed(name, ActivationKind::kProtocol, 500ms);
  EXPECT_EQ(err.message(), kNotReached);
  EXPECT_GE(since(start), 500ms);
  EXPECT_LT(since(start), 5s);

  // A kind without a message is refused before anything is tried.
  start = SteadyClock::now();
  EXPECT_EQ(forwardActivationNamed(name, ActivationKind::kNone, 5s).message(),
            "허용되지 않은 PC 열기 요청입니다");
  EXPECT_LT(since(start), 1s);
}

// First instance only: while a server has the name, a second cannot create
// it; once the first is gone, it can.
TEST(ActivationPipe, ASecondServerOfTheNameCannotCreateIt) {
  std::string name = bvtest::testPipeName();
  auto [first, err] = pipeio::newServerEnd(name);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(first->create());
  auto [second, serr] = pipeio::newServerEnd(name);
  ASSERT_FALSE(serr) << serr.message();
  Error created = second->create();
  EXPECT_TRUE(created);
  first.reset();
  created = second->create();
  EXPECT_FALSE(created) << created.message();
}

// The server keeps its pipe from one client to the next: another program
// that tries to take the name all the while, again and again, never gets
// it, and the clients before, during and after are all served.
TEST(ActivationPipe, TheNameStaysTheServersBetweenClients) {
  std::string name = bvtest::testPipeName();
  PipeServerThread server(name);
  Error err = forwardActivationNamed(name, ActivationKind::kProtocol, 5s);
  ASSERT_FALSE(err) << err.message();
  size_t served = 1;

  bvtest::Child rival(kHelper, {"activation-take", name, "1500"});
  auto deadline = SteadyClock::now() + 20s;
  while (rival.running() && SteadyClock::now() < deadline) {
    err = forwardActivationNamed(name, ActivationKind::kProtocol, 5s);
    ASSERT_FALSE(err) << err.message() << "; the rival: " << rival.outSoFar();
    ++served;
  }
  bvtest::ProcessResult taking = rival.wait(1s);
  EXPECT_EQ(taking.exitCode, 1) << taking.out << taking.err;
  EXPECT_EQ(taking.out.rfind("refused ", 0), 0u) << taking.out;

  // Nor does a server of this program get it in between.
  auto [other, oerr] = pipeio::newServerEnd(name);
  ASSERT_FALSE(oerr) << oerr.message();
  EXPECT_TRUE(other->create());

  err = forwardActivationNamed(name, ActivationKind::kProtocol, 5s);
  EXPECT_FALSE(err) << err.message();
  ++served;
  EXPECT_EQ(server.servedKinds(), std::vector<ActivationKind>(served, ActivationKind::kProtocol));
}

// A name that another program holds when the server starts: the server
// tells of each failed attempt, logs the failure once, tries again after
// its pause, and serves as soon as the name is free (here the other
// program was killed: on Linux its socket file stays behind, refusing).
TEST(ActivationPipe, ANameHeldByAnotherProgramIsTriedUntilItIsFree) {
  std::string name = bvtest::testPipeName();
  bvtest::Child rival(kHelper, {"activation-take", name, "0"});
  auto deadline = SteadyClock::now() + 20s;
  while (rival.outSoFar().rfind("taken", 0) != 0) {
    ASSERT_TRUE(rival.running()) << rival.outSoFar() << rival.errSoFar();
    ASSERT_LT(SteadyClock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  bvtest::Child server(kHelper, {"activation-serve", name, "50"});
  while (said(server.outSoFar()).size() < 3) {
    ASSERT_TRUE(server.running()) << server.errSoFar();
    ASSERT_LT(SteadyClock::now(), deadline) << server.outSoFar();
    std::this_thread::sleep_for(10ms);
  }
  rival.kill();
  rival.wait();

  bvtest::ProcessResult forwarded = bvtest::run(kHelper, {"activation-forward", name});
  EXPECT_EQ(forwarded.exitCode, 0) << forwarded.err;
  while (server.outSoFar().find("served") == std::string::npos && server.running() &&
         SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  server.kill();
  bvtest::ProcessResult serving = server.wait();
  // Failed attempts, then the pipe, then the request.
  std::vector<std::string> lines = said(serving.out);
  ASSERT_GE(lines.size(), 5u) << serving.out;
  for (size_t i = 0; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i], "attempt failed") << i;
  EXPECT_EQ(lines[lines.size() - 2], "pipe ready");
  EXPECT_EQ(lines.back(), "served protocol");
  // Logged once, however often it failed.
  std::string log = serving.err;
  size_t logged = 0;
  for (size_t at = log.find("activation pipe unavailable: "); at != std::string::npos;
       at = log.find("activation pipe unavailable: ", at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, 1u) << log;
  EXPECT_NE(log.find("activation pipe: serving again"), std::string::npos) << log;
}

// For the agent, a pipe it cannot have is its error text (the tray's error
// item) until the pipe is served, unless another error has come since; the
// pause between attempts runs on the given clock.
TEST(ActivationPipe, TheAgentsErrorTextSaysSoUntilThePipeIsServed) {
  for (bool anotherError : {false, true}) {
    SCOPED_TRACE(anotherError ? "another error came meanwhile" : "no other error");
    bvtest::TempDir dir;
    auto [cfg, cerr] = ensureConfig(dir.file("config.dpapi"), bvtest::kClosedServer);
    ASSERT_FALSE(cerr) << cerr.message();
    auto [app, aerr] = bvtest::openAgentParts(dir.file("config.dpapi"), "1.0.25", cfg);
    ASSERT_FALSE(aerr) << aerr.message();

    std::string name = bvtest::testPipeName();
    auto [holder, herr] = pipeio::newServerEnd(name);
    ASSERT_FALSE(herr) << herr.message();
    ASSERT_FALSE(holder->create());

    bvtest::FakeClock clock{TimePoint(std::chrono::seconds(1'700'000'000))};
    ActivationServeOptions options = agentPipeOptions(app.board());
    options.clock = &clock;
    PipeServerThread server(name, options);
    std::vector<std::string> told = server.awaitUnavailable(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("activation pipe unavailable: ", 0), 0u) << told[0];
    EXPECT_EQ(app.board().status().error, told[0]);

    // Every pause, another attempt.
    clock.awaitSleepers(1);
    clock.advance(kActivationPipeRetry);
    told = server.awaitUnavailable(2);
    EXPECT_EQ(app.board().status().error, told.back());
    if (anotherError) app.board().setError(Error::make("schedule load: bad document"));

    // Free now, but the server is pausing: nobody serves yet.
    holder.reset();
    clock.awaitSleepers(1);
    EXPECT_EQ(forwardActivationNamed(name, ActivationKind::kProtocol, 300ms).message(),
              kNotReached);
    EXPECT_EQ(server.availableCount(), 0);

    clock.advance(kActivationPipeRetry);
    Error err = forwardActivationNamed(name, ActivationKind::kProtocol, 10s);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(server.availableCount(), 1);
    EXPECT_EQ(server.awaitUnavailable(2).size(), 2u);
    EXPECT_EQ(app.board().status().error, anotherError ? "schedule load: bad document" : "");
    EXPECT_EQ(server.servedKinds(), std::vector<ActivationKind>({ActivationKind::kProtocol}));
  }
}

// Two processes of one program hand the request over; a pipe served by
// another program is refused by the client before it sends anything.
TEST(ActivationPipe, OnlyAServerOfTheSameProgramIsTrusted) {
  std::string name = bvtest::testPipeName();
  bvtest::Child server(kHelper, {"activation-serve", name});
  bvtest::ProcessResult sameProgram = bvtest::run(kHelper, {"activation-forward", name});
  EXPECT_EQ(sameProgram.exitCode, 0) << sameProgram.err;

  // This test program is not the helper that serves.
  Error err = forwardActivationNamed(name, ActivationKind::kProtocol, 10s);
  EXPECT_EQ(err.message(), "PC 열기 요청 채널이 BELLVANE PC 프로그램이 아닙니다");

  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.running()) << server.errSoFar();
  server.kill();
  bvtest::ProcessResult end = server.wait();
  EXPECT_EQ(end.out, "served protocol;");
}

}  // namespace
}  // namespace bv
