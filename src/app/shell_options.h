#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quon {

// A fixed port keeps the page's origin, and with it the page's web storage, the same from one
// launch to the next.
inline constexpr std::uint16_t kDefaultServePort = 47321;

struct ShellOptions {
  bool serve = false;                         // --serve: browser mode
  std::optional<std::uint16_t> port;          // --port N (0: any free port)
  std::optional<std::string> dialog_answers;  // --dialog-answers FILE
  bool automation = false;                    // --automation: WebDriver may drive the window
  bool help = false;                          // --help, -h: print usage_text() and stop
  bool version = false;                       // --version: print the version line and stop
  std::string error;                          // a malformed option, reported before anything starts
  // The arguments left for the start-up folder scan, in order.
  std::vector<std::string> rest;
};

ShellOptions parse_shell_options(const std::vector<std::string>& args);

// What --help prints; its first line is the usage line the README shows.
const char* usage_text();

// What the options settle before anything starts: --help and --version print and succeed (0), a
// malformed option prints why and the usage and fails (2). None when the program is to run.
std::optional<int> settle_without_running(const ShellOptions& opts, const char* version);

// QUON_PAGE_GRACE_MS: how long a page that lost its connection has to come back before its
// terminals and transfers are stopped (tests shorten it). None when unset or not a whole number
// of milliseconds from 1 to 600000.
std::optional<std::chrono::milliseconds> page_grace_override(const char* value);

}  // namespace quon
