// The mail intake endpoints: sign in to the mailbox, list the messages that
// carry workbooks, pull workbooks into the queue, sign out.
#pragma once

#include <httplib.h>

#include "app/app_state.h"

namespace tarvo {

// Messages listed per search.
inline constexpr int kZimbraSearchLimit = 35;

void handleZimbraLogin(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleZimbraSearch(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleZimbraPull(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleZimbraLogout(AppState& s, const httplib::Request& req, httplib::Response& res);

}  // namespace tarvo
