// The holder of the schedule document and its minute ticker.
#pragma once

#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/json.h"

namespace bv {

class Application;

// The document a new agent starts with: nothing scheduled.
json::Value defaultScheduleDocument();

class ScheduleRunner {
 public:
  ScheduleRunner(Application* app, json::Value document);
  // Loads the stored schedule document, replacing the one in memory.
  Error load();
  // The minute loop; returns when ctx ends.
  void Run(const Context& ctx);
  json::Value document();

 private:
  std::shared_mutex mu_;
  json::Value config_;
  std::string lastRunMinute_;
  std::string dailyAfterKey_;
  Application* app_;
};

}  // namespace bv
