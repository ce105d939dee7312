#include "app/instance.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "gtest/gtest.h"
#include "support/tempdir.h"

namespace bv {
namespace {

// A name of its own per test and per run, so parallel runs never meet.
std::string uniqueName() {
  static std::atomic<int> n{0};
  static const std::string run = bv::hexEncode(bv::randomBytes(8).value());
  return "Global\\bvtest-instance-" + run + "-" + std::to_string(++n);
}

// Starts a helper that holds `name` and waits until it says so.
void startHolder(std::unique_ptr<bvtest::Child>& child, const std::string& name) {
  child = std::make_unique<bvtest::Child>(BV_TEST_HELPER_EXE,
                                          std::vector<std::string>{"instance-hold", name});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (child->outSoFar().find("held") == std::string::npos) {
    ASSERT_TRUE(child->running()) << "holder ended: " << child->errSoFar();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "holder never held the name";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(Instance, SecondAcquireInProcessFailsUntilReleased) {
  std::string name = uniqueName();
  auto [first, err] = acquireNamedInstance(name);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(first.acquired);

  auto [second, err2] = acquireNamedInstance(name);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_FALSE(second.acquired);

  // Another name is independent.
  auto [other, err3] = acquireNamedInstance(name + "-other");
  ASSERT_FALSE(err3) << err3.message();
  EXPECT_TRUE(other.acquired);
  other.release();

  first.release();
  first.release();  // a second release is harmless
  auto [third, err4] = acquireNamedInstance(name);
  ASSERT_FALSE(err4) << err4.message();
  EXPECT_TRUE(third.acquired);
  third.release();
}

TEST(Instance, HeldByAnotherProcessUntilItIsKilled) {
  std::string name = uniqueName();
  std::unique_ptr<bvtest::Child> holder;
  ASSERT_NO_FATAL_FAILURE(startHolder(holder, name));

  auto [inst, err] = acquireNamedInstance(name);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(inst.acquired);
  EXPECT_FALSE(inst.release);

  // No clean-up runs in the holder: the kernel alone lets the name go.
  holder->kill();
  bvtest::ProcessResult pr = holder->wait();
  EXPECT_TRUE(pr.killed);

  auto [after, err2] = acquireNamedInstance(name);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_TRUE(after.acquired);
  after.release();
}

TEST(Instance, NotInheritedByStartedPrograms) {
  std::string name = uniqueName();
  auto [inst, err] = acquireNamedInstance(name);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(inst.acquired);

  // A program started while the name is held keeps running after the
  // release; it must not keep the name alive.
  std::unique_ptr<bvtest::Child> bystander;
  ASSERT_NO_FATAL_FAILURE(startHolder(bystander, uniqueName()));
  inst.release();

  auto [again, err2] = acquireNamedInstance(name);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_TRUE(again.acquired);
  again.release();
}

TEST(Instance, OverlongNameIsAnErrorNotABusyName) {
  // Longer than any platform allows (Unix socket names, Windows object names).
  auto [inst, err] = acquireNamedInstance(std::string(400, 'x'));
  EXPECT_TRUE(err);
  EXPECT_FALSE(inst.acquired);
}

}  // namespace
}  // namespace bv
