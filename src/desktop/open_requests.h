// The open requests worker: serves the queued requests to open the
// management page (the tray item, the bellvanepc://open link) once the
// enrolment is ready, and shows the open-request box when one fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/activation_requests.h"
#include "core/activation_state.h"
#include "core/status_board.h"

namespace bv {

// How long an open request waits for the enrolment.
inline constexpr std::chrono::seconds kOpenRequestWait{90};

// The page to open, or why there is none.
using ManagementLinkSource = std::function<Result<std::string>()>;
// Opens a link in the user's browser (openBrowser).
using BrowserOpener = std::function<Error(const std::string& url)>;
// Shows a message box and returns when it has been closed (showNativeError).
using MessageBoxFunc = std::function<void(const std::string& title, const std::string& text)>;

// The management page of the configured server: its origin with the path
// "/". Only an https origin is accepted; the errors name the origin only.
Result<std::string> managementPageLink(const std::string& serverURL);

// The open-request box: its title, and its text around the failure's text.
inline constexpr char kOpenRequestBoxTitle[] = "BELLVANE PC";
std::string openRequestBoxText(const std::string& failure);

// Serves the pending requests: waits up to limit for the enrolment, then
// opens the management page.
Error runActivation(ActivationRequests& requests, const Context& ctx, PendingActivations pending,
                    const ManagementLinkSource& link, const BrowserOpener& open, Duration limit);

// Serves open requests until ctx ends, one run at a time. A failed run
// (unless ctx has ended) is logged, becomes the agent's error text (board)
// and is shown in the open-request box; the next run starts after the box
// has been closed.
void activationWorker(ActivationRequests& requests, StatusBoard& board, const Context& ctx,
                      const ManagementLinkSource& link, const BrowserOpener& open,
                      const MessageBoxFunc& showBox, Duration limit);

}  // namespace bv
