// Screen recognition per screen, measured against two baselines of the same
// run: the floor of one pass (every line lower-cased once) and the same
// label expressions compiled on every call.
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "automation/qr417k_screen.h"
#include "base/json.h"
#include "base/text.h"

namespace {

using namespace tarvo;

// An unreadable or unparsable file returns the snapshot before Connected is set from it, and a
// file without "connected" sets it to false. main tests Connected to decide whether a screen can
// be measured.
ScreenSnapshot load(const std::string& name) {
  std::ifstream in(std::string(TARVO_TESTDATA_DIR) + "/" + name);
  std::stringstream buf;
  buf << in.rdbuf();
  ScreenSnapshot s;
  auto j = ParseJson(buf.str());
  if (!j) return s;
  s.Connected = j->value("connected", false);
  // Bounded on both sides: lines past kScreenRows are dropped, and rows the file doesn't give keep
  // their initial value.
  for (size_t i = 0; i < kScreenRows && i < (*j)["lines"].size(); ++i)
    s.Lines[i] = (*j)["lines"][i];
  for (const Json& f : j->value("fields", Json::array())) {
    s.Fields.push_back(ScreenField{f.value("row", 0), f.value("col", 0), f.value("len", 0),
                                   f.value("text", ""), f.value("nonDisplay", false)});
  }
  return s;
}

// Mean over the whole loop, so the loop's own small cost is included. Dividing by the count given
// lets runs of different lengths be compared.
template <typename F>
double nsPerCall(int iterations, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
  return d.count() / iterations;
}

// Volatile, so the compiler must perform each store and can't drop the measured work as unused.
volatile size_t gSink;

}  // namespace

int main() {
  const char* files[] = {"sim_layout1_signon.json",     "sim_layout1_menu.json",
                         "sim_layout1_lookup.json",     "sim_layout1_edit_keyed.json",
                         "sim_layout2_edit_keyed.json", "sim_layout1_updated.json"};
  const int kIterations = 20000;
  std::printf("%-30s %12s %12s %8s %14s %8s\n", "screen", "parse ns", "floor ns", "x floor",
              "compile ns", "x parse");
  for (const char* name : files) {
    ScreenSnapshot snap = load(name);
    if (!snap.Connected) {
      std::printf("%-30s missing\n", name);
      continue;
    }
    double parse =
        nsPerCall(kIterations, [&] { gSink = static_cast<size_t>(ParseQR417KScreen(snap).State); });
    double floor = nsPerCall(kIterations, [&] {
      size_t n = 0;
      for (const auto& l : snap.Lines) n += AsciiLower(l).size();
      gSink = n;
    });
    // What each call would cost if the four expressions were compiled per call.
    double compile = nsPerCall(kIterations / 10, [&] {
      RE2 a(R"((?i)Service\s+type\.+\s*(\d{3,4}))"),
          b(R"((?i)Meter\s+number\.+\s*([A-Za-z0-9\-/]+))"),
          c(R"((?i)Meter\s+type\.+\s*([A-Za-z0-9]+))"), d(R"((?i)Month\.+\s*(\d{6}))");
      gSink = a.ok() + b.ok() + c.ok() + d.ok();
    });
    // The two ratios run opposite ways: "x floor" is parse over floor, "x parse" is compile over
    // parse. Above 1, the latter means that compiling the expressions alone costs more than a
    // whole parse.
    std::printf("%-30s %12.0f %12.0f %8.1f %14.0f %8.1f\n", name, parse, floor, parse / floor,
                compile, compile / parse);
  }
  return 0;
}
