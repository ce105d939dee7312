// The activation pipe between a second start and the running agent: the
// real pipe of the platform (a named pipe on Windows, a Unix socket on
// Linux), served on a thread of the test or by another process.
#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "desktop/activation_pipe.h"
#include "desktop/activation_pipe_io.h"
#include "desktop/activation_pipe_support.h"
#include "gtest/gtest.h"
#include "support/platform.h"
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
      end->close();
    });
    auto client = bvtest::sendRaw(name, tc.sent);
    std::string reply = client != nullptr ? bvtest::replyOf(*client, 3s) : "";
    server.join();
    ASSERT_NE(client, nullptr);
    if (tc.refusal.empty()) {
      EXPECT_FALSE(served.err) << served.err.message();
      EXPECT_EQ(served.value, ActivationKind::kProtocol);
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
// it, and its run ends with the creation error.
TEST(ActivationPipe, ASecondServerOfTheNameCannotCreateIt) {
  std::string name = bvtest::testPipeName();
  auto [first, err] = pipeio::newServerEnd(name);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(first->create());
  auto [second, serr] = pipeio::newServerEnd(name);
  ASSERT_FALSE(serr) << serr.message();
  Error created = second->create();
  if (!created) {
    BV_SKIP_UNDER_WINE("a second pipe instance is created despite FILE_FLAG_FIRST_PIPE_INSTANCE");
  }
  EXPECT_TRUE(created);
  Error served = serveActivationPipeNamed(Context(), name, 1s, [](ActivationKind) {});
  EXPECT_EQ(served.message().rfind("PC 열기 요청 채널 생성 실패: ", 0), 0u) << served.message();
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
