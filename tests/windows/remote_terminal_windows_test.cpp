// A remote terminal's session on Windows, end to end through the session registry: the pseudo
// console, the session and reader threads and the events. Wine has no ssh.exe, and a Windows
// machine's ssh.exe finds nobody on the closed port; either way the session must report the
// failure under the client's Windows name and end cleanly.
#include <gtest/gtest.h>
#include <winsock2.h>

#include "harness/recording_sink.h"
#include "ssh/session_registry.h"

namespace quon::test {
namespace {

std::uint16_t closed_port() {
  WSADATA data{};
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

TEST(WindowsRemoteTerminal, AClientThatCannotConnectEndsTheSessionWithAnErrorNamingSshExe) {
  auto sink = std::make_shared<RecordingSink>();
  auto registry = std::make_shared<SessionRegistry>();
  auto id =
      registry->connect(sink, ConnectionInfo{"srv", "127.0.0.1", "nobody", "pw", closed_port()});
  ASSERT_TRUE(id.ok()) << id.error().display();
  const bool ended = sink->wait_for(
      [&](const auto& evs) {
        const auto s = RecordingSink::statuses_in(evs, *id);
        return !s.empty() && s.back() == "disconnected";
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "statuses so far: " << sink->statuses(*id).size();
  EXPECT_EQ(sink->statuses(*id), (std::vector<std::string>{"connecting", "error", "disconnected"}));
  for (const auto& e : sink->status_events(*id)) {
    if (e["status"] != "error") continue;
    EXPECT_NE(e.dump().find("ssh.exe"), std::string::npos) << e.dump();
  }
  // The session thread leaves the registry after its last status, and says so last of all.
  ASSERT_TRUE(sink->wait_debug(*id, "thread exit", std::chrono::seconds(60)));
  EXPECT_EQ(registry->size(), 0u) << "the session left the registry when it ended";
}

}  // namespace
}  // namespace quon::test
