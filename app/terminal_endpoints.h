// The terminal endpoints: connect, disconnect, manual input, screen polling,
// and the sign-on and start-up macro.
#pragma once

#include <httplib.h>

#include "app/app_state.h"

namespace tarvo {

// How long an operator action waits for a terminal session that another
// request holds before it gets the busy answer.
inline constexpr std::chrono::milliseconds kSessionActionBusyWait{1000};

void handleAS400Profiles(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleAS400Connect(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleAS400Disconnect(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleTerminalInput(AppState& s, const httplib::Request& req, httplib::Response& res);
void handlePCOMMTest(AppState& s, const httplib::Request& req, httplib::Response& res);
void handlePCOMMScreen(AppState& s, const httplib::Request& req, httplib::Response& res);
void handlePCOMMSendKey(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleAS400SignOn(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleAS400Macro(AppState& s, const httplib::Request& req, httplib::Response& res);

}  // namespace tarvo
