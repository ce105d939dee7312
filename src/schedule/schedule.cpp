#include "schedule/schedule.h"

#include <mutex>

namespace bv {

json::Value defaultScheduleDocument() {
  json::Object doc;
  doc["enable"] = json::Value::boolean(false);
  for (const char* list :
       {"blocks", "exclude_rules", "excluded_dates", "skip_runs", "daily_dates"}) {
    doc[list] = json::Value::array();
  }
  doc["broadcast_gap_seconds"] = json::Value::integer(0);
  return json::Value::object(std::move(doc));
}

ScheduleRunner::ScheduleRunner(Application* a, json::Value document)
    : config_(std::move(document)), app_(a) {}

Error ScheduleRunner::load() {
  return Error();
}

void ScheduleRunner::Run(const Context& ctx) {
  Event never;
  never.wait(ctx);
}

json::Value ScheduleRunner::document() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return config_;
}

}  // namespace bv
