// The libsoup server in this process, on a port of its own, sent every row of the policy's table
// (policy_cases.h) as a real request: what it answers is what the policy decided, a refusal comes
// before the body (none is sent), and what it admits it serves, upgrades or stages.
#include "shell/browser/browser_shell.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/dispatcher.h"
#include "core/file_handles.h"
#include "policy_cases.h"
#include "shell/browser/stage_area.h"
#include "unit/host_files/temp_dir.h"
#include "wire/bridge.h"
#include "wire/main_loop.h"

namespace quon {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string head;  // lower case
  std::string body;
  std::string error;
};

// One request on a connection of its own; reads the answer's head and body. The socket's
// timeouts bound a server that waits for a body it should have refused.
Answer exchange(std::uint16_t port, const test::PolicyCase& c) {
  Answer a;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{60, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    a.error = "connect failed";
    return a;
  }
  const std::string out = c.request_text();
  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // an early answer may have shut the connection: read it
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  auto read_more = [&] {
    char buf[65536];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) in.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  std::size_t end = 0;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) {
      a.error = "no answer; read: " + in;
      return a;
    }
  }
  a.head = in.substr(0, end + 2);
  for (char& ch : a.head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::istringstream(a.head.substr(a.head.find(' ') + 1)) >> a.status;
  in.erase(0, end + 4);
  std::size_t length = 0;
  if (auto at_len = a.head.find("\r\ncontent-length:"); at_len != std::string::npos) {
    length = std::stoul(a.head.substr(at_len + 17));
  }
  if (c.method == "HEAD" || a.status == 101) length = 0;
  while (in.size() < length && read_more()) {
  }
  a.body = in.substr(0, length);
  return a;
}

class BrowserShellTable : public ::testing::Test {
 protected:
  BrowserShellTable() {
    // Staging counts as free its reserve and the table's room, no more.
    const std::string free_bytes =
        std::to_string(StageArea::kReserveBytes + test::policy_stage_room());
    ::setenv("QUON_STAGE_FREE_BYTES", free_bytes.c_str(), 1);
    dispatcher = std::make_unique<Dispatcher>(CommandTable{}, pool);
    bridge = std::make_unique<Bridge>(*dispatcher, *queue, *sink, 30ms);
    auto started = BrowserShell::start(0, *bridge, *queue, home.path());
    ::unsetenv("QUON_STAGE_FREE_BYTES");
    if (started.ok()) shell = std::move(started.value());
  }
  ~BrowserShellTable() override {
    shell.reset();
    bridge.reset();
    queue->set_event_delivery(nullptr);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // The token, as a client learns it: from the printed address.
  std::string token() const {
    const std::string url = shell->url();
    return url.substr(url.find("token=") + 6);
  }

  test::TempDir home;
  TaskPool pool{1};
  std::shared_ptr<MainLoopQueue> queue = std::make_shared<MainLoopQueue>();
  std::shared_ptr<BridgeEventSink> sink = std::make_shared<BridgeEventSink>(queue);
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<BrowserShell> shell;
};

TEST_F(BrowserShellTable, EveryRowIsAnsweredWithTheStatusThePolicyGives) {
  ASSERT_TRUE(shell);
  const auto cases = test::policy_cases({shell->port(), token()}, browser::FileNames::kPosix);
  std::vector<Answer> answers;
  std::atomic<bool> done{false};
  std::thread client([&] {
    for (const auto& c : cases) answers.push_back(exchange(shell->port(), c));
    done = true;
    g_main_context_wakeup(nullptr);
  });
  // The server runs on this thread's main context, the client on its own.
  const auto until = std::chrono::steady_clock::now() + 300s;
  while (!done && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  client.join();
  ASSERT_EQ(answers.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Answer& a = answers[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.status, c.status);
    if (c.route == "asset") {
      for (const auto& h : browser::asset_headers(c.row.at("asset").get<std::string>())) {
        std::string line = std::string(h.name) + ": " + std::string(h.value);
        for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(a.head.find("\r\n" + line + "\r\n"), std::string::npos) << line;
      }
      EXPECT_NE(a.head.find("\r\ncontent-type: text/html"), std::string::npos);
    }
    if (c.route == "stage" && a.status == 200) {
      // The file is whole where the answer says its batch lives.
      const auto root = Json::parse(a.body).at("root").get<std::string>();
      EXPECT_EQ(std::filesystem::path(root).filename(), c.row.at("batch").get<std::string>());
      const auto file = std::filesystem::path(root) / c.row.at("relative").get<std::string>();
      std::ifstream in(file, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content, c.body()) << file;
    }
  }
}

}  // namespace
}  // namespace quon
