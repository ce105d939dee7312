// Pending open requests and enrolment readiness of the running agent: the
// enrolment marks it ready, the open requests wait for that.
#pragma once

#include <mutex>

namespace bv {

enum class ActivationKind { kNone, kProtocol };

class ActivationState {
 public:
  void queue(ActivationKind kind);
  void markReady();
  bool ready();
  int pending();

 private:
  std::mutex mu_;
  int pending_ = 0;
  bool ready_ = false;
};

}  // namespace bv
