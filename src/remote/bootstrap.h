// Enrolment: the exchange with the server that gives this PC its device
// number, and the step the broker connection takes before every attempt.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/monotonic_clock.h"
#include "config/config.h"
#include "core/activation_requests.h"
#include "core/settings.h"

namespace bv {

struct HttpClient;

// Enrols the PC: POST /api/v1/pc/bootstrap with the installation identity,
// within 15 seconds (measured on clock), without following redirects.
Result<BootstrapResult> requestBootstrap(const Context& ctx, const HttpClient& client,
                                         const std::string& hostName, const Config& cfg,
                                         Clock& clock = monotonicClock());

// The answer to the enrolment request, as requestBootstrap reads it (on their
// own for the fuzz programs): a 200 answer gives the enrolment when it
// succeeded for this installation's identity with a valid device number;
// another status gives the error naming it and, when the body carries one
// of the server's known texts, that text.
Result<BootstrapResult> readBootstrapAnswer(std::string_view body, const Config& cfg);
Error bootstrapStatusError(int status, std::string_view body);

// Enrols a standalone installation and records the answer in the settings
// (device number, registration, status text); an installation that is not
// standalone is ready at once. Readiness releases the open requests. The
// exchange's time-out runs on clock, not on the agent's time of day.
Error bootstrapOnce(Settings& settings, ActivationRequests& requests, const Context& ctx,
                    const HttpClient& client, Clock& clock = monotonicClock());

}  // namespace bv
