// Test helper: the billing-host simulator in process on a loopback port, a
// TN5250 session signed on to the readings program, and a driver wrapper
// that lets a test break single calls.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "terminal/driver.h"
#include "terminal/tn5250/tn5250_driver.h"
#include "testing/temp_folder.h"
#include "tools/hostsim/host_state.h"
#include "tools/hostsim/server.h"

namespace tarvo::testing {

inline std::string CurrentMonth() { return LocalMonth(Clock::Real().Now()); }

class SimHost {
 public:
  // meters: the "meters" list of a data set (user DEMO/DEMO5250 is added).
  static std::unique_ptr<SimHost> Start(const std::string& metersJson,
                                        hostsim::SessionOptions session = {}) {
    auto h = std::unique_ptr<SimHost>(new SimHost());
    h->dir_ = std::make_unique<TempFolder>("sim");
    h->journal_ = h->dir_->Join("journal.jsonl");
    std::string data =
        R"({"users":[{"user":"DEMO","password":"DEMO5250"}],"meters":)" + metersJson + "}";
    Result<hostsim::DataSet> ds = hostsim::ParseDataSet(data, CurrentMonth());
    if (!ds.ok()) {
      h->error_ = ds.message();
      return h;
    }
    h->state_ = std::make_unique<hostsim::HostState>(std::move(*ds), h->journal_, Clock::Real());
    hostsim::ServerOptions o;
    o.session = session;
    auto srv = hostsim::Server::Start(o, *h->state_, Clock::Real(), [](const std::string&) {});
    if (!srv.ok()) {
      h->error_ = srv.message();
      return h;
    }
    h->server_ = std::move(*srv);
    return h;
  }
  ~SimHost() {
    if (server_) server_->Stop();
  }

  const std::string& error() const { return error_; }
  int port() const { return server_ ? server_->port() : 0; }
  const std::string& dir() const { return dir_->path(); }

  // A connected session signed on as DEMO straight into QR417K.
  std::shared_ptr<TN5250Driver> SignedOn() const {
    TN5250Config c;
    c.Host = "127.0.0.1";
    c.Port = port();
    auto d = std::make_shared<TN5250Driver>(c);
    if (!d->Connect("").ok() || !d->WaitReady(3000).ok()) return nullptr;
    bool ok = d->SetCursor(6, 53).ok() && d->SendKeys("DEMO").ok() && d->SetCursor(7, 53).ok() &&
              d->SendKeys("DEMO5250").ok() && d->SetCursor(8, 53).ok() &&
              d->SendKeys("QR417K[enter]").ok() && d->WaitReady(3000).ok();
    return ok ? d : nullptr;
  }

  // The committed updates, in commit order.
  std::vector<Json> Journal() const {
    std::vector<Json> out;
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);) {
      if (auto j = ParseJson(line)) out.push_back(*j);
    }
    return out;
  }

 private:
  SimHost() = default;
  std::unique_ptr<TempFolder> dir_;  // removed after the server stopped
  std::string journal_;
  std::string error_;
  std::unique_ptr<hostsim::HostState> state_;
  std::unique_ptr<hostsim::Server> server_;
};

// Passes every call on to a real driver unless the test replaced it.
class HookedDriver : public TerminalDriver {
 public:
  explicit HookedDriver(std::shared_ptr<TerminalDriver> inner) : inner_(std::move(inner)) {}
  std::function<Status(const std::string&)> onSendKeys;  // return an error to fail the call
  std::function<void(int*, int*)> onSetCursor;           // may move the cursor target
  std::function<void()> onReadScreen;
  std::function<void(ScreenSnapshot*)> afterReadScreen;  // may change what was read

  bool CanReadScreen() override { return inner_->CanReadScreen(); }
  Status Close() override { return inner_->Close(); }
  Status Connect(const std::string& s) override { return inner_->Connect(s); }
  std::string Name() override { return inner_->Name(); }
  Status ReadScreen(ScreenSnapshot* out) override {
    if (onReadScreen) onReadScreen();
    Status st = inner_->ReadScreen(out);
    if (st.ok() && afterReadScreen) afterReadScreen(out);
    return st;
  }
  Status SendKeys(const std::string& keys) override {
    if (onSendKeys) {
      if (Status st = onSendKeys(keys); !st.ok()) return st;
    }
    return inner_->SendKeys(keys);
  }
  Status SetCursor(int row, int col) override {
    if (onSetCursor) onSetCursor(&row, &col);
    return inner_->SetCursor(row, col);
  }
  Status WaitReady(int timeoutMs) override { return inner_->WaitReady(timeoutMs); }
  Status WaitUnlocked(int timeoutMs) override { return inner_->WaitUnlocked(timeoutMs); }

 private:
  std::shared_ptr<TerminalDriver> inner_;
};

}  // namespace tarvo::testing
