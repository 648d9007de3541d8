/*
 * Sorts the command line into shell options and leftovers, then settles launches that end before
 * anything starts. A malformed option does not stop the parse: its message goes into the options,
 * a later one replaces it, and settle_without_running() decides whether it is shown. Leftovers
 * keep their order and spelling, because startup_folder_from_args() scans them again for the
 * folder.
 */
#include "app/shell_options.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace quon {

ShellOptions parse_shell_options(const std::vector<std::string>& args) {
  ShellOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string lower = a;
    // Folds ASCII letters only, and just for the folder options below: "--CWD" is matched, while
    // "--SERVE" falls through to the leftovers.
    for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "--open-local-dir" || lower == "--cwd") {
      // Its value is used up even when it begins with "-"; leave both to the folder scan.
      o.rest.push_back(a);
      if (i + 1 < args.size()) o.rest.push_back(args[++i]);
    } else if (a == "--serve") {
      o.serve = true;
    } else if (a == "--automation") {
      o.automation = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--port" || a.rfind("--port=", 0) == 0) {
      std::string v;
      if (a == "--port") {
        if (i + 1 >= args.size()) {
          o.error = "--port needs a number";
          continue;
        }
        v = args[++i];
      } else {
        // Skips the 7 characters of "--port=". With nothing after them the text is empty, which
        // from_chars refuses.
        v = a.substr(7);
      }
      unsigned n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // from_chars stops at the first character that is no digit, so the end is checked too: "80x"
      // reads 80 but leaves p at "x". The 65535 limit keeps the cast below from losing bits.
      if (ec != std::errc() || p != v.data() + v.size() || n > 65535) {
        o.error = "--port takes a number from 0 to 65535, not \"" + v + "\"";
      } else {
        o.port = static_cast<std::uint16_t>(n);
      }
    } else if (a == "--dialog-answers" || a.rfind("--dialog-answers=", 0) == 0) {
      if (a == "--dialog-answers") {
        if (i + 1 >= args.size()) {
          o.error = "--dialog-answers needs a file";
          continue;
        }
        o.dialog_answers = args[++i];
      } else {
        // Skips the 17 characters of "--dialog-answers=". An empty name still sets the option, so
        // run() chooses the automation dialogs.
        o.dialog_answers = a.substr(17);
      }
    } else {
      o.rest.push_back(a);
    }
  }
  return o;
}

const char* usage_text() {
  return "usage: quon-ssh [--serve] [--port N] [--dialog-answers FILE] [--automation] "
         "[--open-local-dir DIR | --cwd DIR | DIR]\n"
         "       quon-ssh --help | --version\n"
         "\n"
         "  --open-local-dir DIR, --cwd DIR, DIR\n"
         "                         open the local terminal in DIR (also --open-local-dir=DIR,\n"
         "                         --cwd=DIR; the last option wins, else the first bare DIR)\n"
         "  --serve                browser mode: serve the page on 127.0.0.1 and print its "
         "address\n"
         "  --port N               browser-mode port (default 47321; 0 picks a free one)\n"
         "  --dialog-answers FILE  answer the file dialogs from a JSON file (automation)\n"
         "  --automation           let WebKitWebDriver drive the desktop window (tests)\n"
         "  -h, --help             print this help and exit\n"
         "  --version              print the version and exit\n"
         "\n"
         "Other options are ignored.\n";
}

// The order decides mixed command lines: "--help --port x" prints the help and returns 0, because
// the error is looked at last.
std::optional<int> settle_without_running(const ShellOptions& opts, const char* version) {
  if (opts.help) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  if (opts.version) {
    std::printf("quon-ssh %s\n", version);
    return 0;
  }
  if (!opts.error.empty()) {
    std::fprintf(stderr, "quon-ssh: %s\n%s", opts.error.c_str(), usage_text());
    return 2;
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> page_grace_override(const char* value) {
  if (!value) return std::nullopt;
  const std::string_view v(value);
  unsigned long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be the number, so "500ms" gives none, as does 0, and run() then uses
  // Bridge::kPageGrace.
  if (ec != std::errc() || p != v.data() + v.size() || n < 1 || n > 600000) return std::nullopt;
  return std::chrono::milliseconds(n);
}

}  // namespace quon
