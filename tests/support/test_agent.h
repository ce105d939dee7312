// An agent's parts built and wired as the composition root wires them, for
// the tests that build one: the application and its playback (the sound
// output through the given sink). It reads like a pointer to the
// application; the playback and its engine are beside it. Only programs
// that link the playback module include it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "audio/audio_output.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "core/application.h"
#include "playback/playback.h"
#include "support/playback_access.h"

namespace bvtest {

class TestAgent {
 public:
  TestAgent() = default;
  TestAgent(std::unique_ptr<bv::Application> app, bv::AudioSink sink) : app_(std::move(app)) {
    playback_ = std::make_unique<bv::Playback>(*app_, std::move(sink));
  }
  TestAgent(TestAgent&&) = default;
  TestAgent& operator=(TestAgent&& other) noexcept {
    reset();
    app_ = std::move(other.app_);
    playback_ = std::move(other.playback_);
    return *this;
  }
  ~TestAgent() { reset(); }

  explicit operator bool() const { return app_ != nullptr; }
  bv::Application* operator->() const { return app_.get(); }
  bv::Application& operator*() const { return *app_; }
  bv::Application* get() const { return app_.get(); }
  bv::Playback& playback() const { return *playback_; }
  bv::AudioEngine& audio() const { return engineOf(*playback_); }

  // The playback first: it detaches from the application.
  void reset() {
    playback_.reset();
    app_.reset();
  }

 private:
  std::unique_ptr<bv::Application> app_;
  std::unique_ptr<bv::Playback> playback_;
};

// newApplication, then the playback over the sink.
inline bv::Result<TestAgent> buildAgent(const std::string& configPath, const std::string& version,
                                        bv::AudioSink sink, const bv::Config& cfg,
                                        bv::Clock& clock = bv::systemClock()) {
  auto [app, err] = bv::newApplication(configPath, version, cfg, clock);
  if (err) return err;
  return TestAgent(std::move(app), std::move(sink));
}

}  // namespace bvtest
