#pragma once
// Pieces the remote-terminal tests share: the page's first-contact step (a host key probed and
// accepted into the known_hosts the ssh client reads), and the end a refused session comes to.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "harness/test_backend.h"

namespace quon::test {

// Probes the server on 127.0.0.1:port (through `jumps`, outermost first) and accepts its key
// unless it is known already, by the same commands the page's dialog uses. The ssh client reads
// the passwd home's known_hosts, and so do these commands: the terminal then meets a known key.
inline ::testing::AssertionResult accept_host_key(TestBackend& b, std::uint16_t port,
                                                  const Json& jumps = nullptr) {
  Json probe = {{"host", "127.0.0.1"}, {"port", port}};
  if (!jumps.is_null()) probe["jumps"] = jumps;
  auto p = b.call("ssh_host_key_probe", probe);
  if (!p.ok()) return ::testing::AssertionFailure() << "probe: " << p.error();
  const Json& v = p.value();
  if (v["state"] == "known") return ::testing::AssertionSuccess();
  if (v["state"] != "unknown") return ::testing::AssertionFailure() << "probe: " << v.dump();
  auto a = b.call("ssh_host_key_accept", {{"host", "127.0.0.1"},
                                          {"port", port},
                                          {"keyType", v["keyType"]},
                                          {"key", v["key"]},
                                          {"fingerprint", v["fingerprint"]}});
  if (!a.ok()) return ::testing::AssertionFailure() << "accept: " << a.error();
  return ::testing::AssertionSuccess();
}

// The code and message a session ended with, once it is over; empty when it was never refused.
inline std::pair<std::string, std::string> end_of(TestBackend& b, const std::string& id) {
  auto& sink = b.sink();
  EXPECT_TRUE(sink.wait_status(id, "disconnected", std::chrono::seconds(60))) << sink.output(id);
  EXPECT_TRUE(sink.wait_debug(id, "thread exit"));
  for (const auto& s : sink.status_events(id)) {
    if (s["status"] == "error") return {s["code"], s["message"]};
  }
  return {};
}

}  // namespace quon::test
