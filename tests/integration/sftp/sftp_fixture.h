#pragma once
// Shared pieces of the remote-file integration tests: one private sshd for the whole binary, a
// sink that records every event, a known_hosts file of the tests' own, and helpers for the
// account's home on the "server".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "faults/fault_server.h"
#include "harness/test_sshd.h"
#include "sftp/sftp_pool.h"

namespace quon::test {

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, Json payload) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  std::vector<Json> payloads(std::string_view event) const {
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    for (const auto& [name, p] : events_)
      if (name == event) out.push_back(p);
    return out;
  }
  // Debug messages of one scope, in order.
  std::vector<std::string> debug(std::string_view scope) const {
    std::vector<std::string> out;
    for (const auto& p : payloads(kEventDebug))
      if (p["scope"] == scope) out.push_back(p["message"].get<std::string>());
    return out;
  }
  std::vector<std::string> statuses(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& p : payloads(event)) out.push_back(p["status"].get<std::string>());
    return out;
  }
  std::string everything() const {
    std::lock_guard lk(mu_);
    std::string all;
    for (const auto& [name, p] : events_) all += name + " " + p.dump() + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

inline int count_containing(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Deterministic bytes that show a shifted or repeated chunk.
inline std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The key the server on `port` of 127.0.0.1 offers, as a probe through `opts` sees it.
inline std::optional<HostKeyProbe> probe_loopback(std::uint16_t port, const ConnectOptions& opts) {
  auto p = probe_host_key(ConnectionInfo{"", "127.0.0.1", "", "", port}, opts);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// Records in the user's file of `opts` the key the server on `port` offers, as the page's
// host-key dialog does when the user accepts it; the file side logs in to no other host.
inline ::testing::AssertionResult trust_host(std::uint16_t port, const ConnectOptions& opts) {
  auto p = probe_loopback(port, opts);
  if (!p) return ::testing::AssertionFailure() << "probe of port " << port << " failed";
  auto blob = decode_base64(p->key);
  auto r = record_host_key(known_hosts_files(opts), p->knownHostsName, *blob);
  if (!r) return ::testing::AssertionFailure() << r.error().display();
  return ::testing::AssertionSuccess();
}

// Fixture with the shared sshd; each test gets a fresh pool, sink and scratch folders, and a
// known_hosts of its own that holds the server's key, as if the user had accepted it.
class SftpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = TestSshd::start({}, &why_); }
  // The server must not outlive the test binary.
  static void TearDownTestSuite() { sshd_.reset(); }

  void SetUp() override {
    if (!sshd_) GTEST_SKIP() << "sshd harness unavailable: " << why_;
    ::setenv("XDG_DATA_HOME", (local_.path() + "/xdg").c_str(), 1);
    known_hosts_ = local_.path() + "/known_hosts";
    SftpPoolOptions o;
    o.connect.known_hosts_path = known_hosts_;
    o.clock = [this] { return std::chrono::system_clock::now() + shift_; };
    pool_ = std::make_shared<SftpPool>(std::move(o));
    // Probed once per binary: every test's file gets the same key.
    if (!shared_key_) {
      auto p = probe_loopback(sshd_->port(), pool_->connect_options());
      ASSERT_TRUE(p.has_value());
      shared_key_ = *p;
    }
    ASSERT_TRUE(record_host_key(known_hosts_files(pool_->connect_options()),
                                shared_key_->knownHostsName, *decode_base64(shared_key_->key))
                    .ok());
    // A folder of this test's own in the account's home, owned by the account.
    remote_ = TestSshd::home() + "/rf-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    run_shell("rm -rf '" + remote_ + "'");
    std::filesystem::create_directories(remote_);
    chown_remote();
  }

  void TearDown() override {
    if (!remote_.empty()) run_shell("rm -rf '" + remote_ + "'");
  }

  void chown_remote() { run_shell("chown -R " + TestSshd::user() + ": '" + remote_ + "'"); }

  ConnectionInfo info() const {
    return ConnectionInfo{"srv-1", "127.0.0.1", TestSshd::user(), TestSshd::password(),
                          sshd_->port()};
  }

  static inline std::unique_ptr<TestSshd> sshd_;  // one per test suite
  static inline std::string why_;
  static inline std::optional<HostKeyProbe> shared_key_;
  TempDir local_;
  std::string known_hosts_;
  std::string remote_;
  std::chrono::seconds shift_{0};
  RecordingSink sink_;
  std::shared_ptr<SftpPool> pool_;
};

// A fault server with its own served folder; connects through the same kind of pool.
struct FaultSetup {
  TempDir dir;
  std::string root;
  std::unique_ptr<FaultServer> server;
  std::shared_ptr<SftpPool> pool;
  std::string why;

  explicit FaultSetup(const std::vector<std::string>& faults) {
    root = dir.path() + "/root";
    std::filesystem::create_directories(root);
    server = FaultServer::start(faults, root, &why);
    SftpPoolOptions o;
    o.connect.known_hosts_path = dir.path() + "/known_hosts";
    pool = std::make_shared<SftpPool>(std::move(o));
    // Each run makes a key of its own; one that never greets has none to record.
    const bool greets = std::find(faults.begin(), faults.end(), "silent") == faults.end();
    if (server && greets) {
      EXPECT_TRUE(trust_host(server->port(), pool->connect_options()));
    }
  }
  ConnectionInfo info(std::string password = FaultServer::kPassword) const {
    return ConnectionInfo{"srv-f", "127.0.0.1", FaultServer::kUser, std::move(password),
                          server ? server->port() : std::uint16_t{0}};
  }
};

}  // namespace quon::test
