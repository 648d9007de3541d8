#pragma once
// Browser mode: the page served on 127.0.0.1 only and one WebSocket per page, on the GLib main
// loop (libsoup; browser_shell_windows.cpp on Boost.Beast). A page names itself with `page=ID` on
// the WebSocket's address (an id made per load of the page, so a reconnect keeps its terminals
// and a reload does not); a client that gives none is a page of its own for as long as its socket
// lasts. It is a local server that can run shell commands, so it is locked down: a random 256-bit
// token per launch that every request that acts must carry (no cookie: the page keeps it in its
// tab, see page_auth.h), `Host` must name the loopback address and our port (DNS rebinding), a
// WebSocket's `Origin` must be the served origin, no CORS, and no request body except a staged
// file's. Both servers admit requests by the one policy of browser_policy.h.
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "wire/bridge.h"

namespace quon {

class BrowserShell {
 public:
  // Main thread. Fails with a text when the port cannot be had. Dropped files are staged under
  // `data_folder`.
  static Result<std::unique_ptr<BrowserShell>, std::string> start(std::uint16_t port,
                                                                  Bridge& bridge,
                                                                  MainLoopQueue& queue,
                                                                  const std::string& data_folder);
  ~BrowserShell();
  BrowserShell(const BrowserShell&) = delete;
  BrowserShell& operator=(const BrowserShell&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:PORT/?token=TOKEN
  std::string url() const;

  struct Impl;

 private:
  explicit BrowserShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 64 hex digits from the OS's cryptographic random source.
std::string make_token();

}  // namespace quon
