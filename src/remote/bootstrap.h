// Enrolment: the exchange with the server that gives this PC its device
// number, and the step the broker connection takes before every attempt.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/monotonic_clock.h"
#include "config/config.h"
#include "core/application.h"

namespace bv {

struct HttpClient;

// Enrols the PC: POST /api/v1/pc/bootstrap with the installation identity,
// within 15 seconds (measured on clock), without following redirects.
Result<BootstrapResult> requestBootstrap(const Context& ctx, const HttpClient& client,
                                         const std::string& hostName, const Config& cfg,
                                         Clock& clock = monotonicClock());

// Enrols a standalone installation and records the answer in the
// application (device number, registration, status text); an installation
// that is not standalone is ready at once. The exchange's time-out runs on
// clock, not on the application's time of day.
Error bootstrapOnce(Application& app, const Context& ctx, const HttpClient& client,
                    Clock& clock = monotonicClock());

}  // namespace bv
