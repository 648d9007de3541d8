// quon-test-sshd: starts the test sshd for scripts (end-to-end tests, benchmarks), prints one JSON
// line with its port and account, and serves until standard input closes or a signal arrives.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "harness/test_sshd.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}
}  // namespace

int main(int argc, char** argv) {
  quon::test::SshdOptions opts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fresh-host-key") == 0) opts.fresh_host_key = true;
  }
  std::string why;
  auto sshd = quon::test::TestSshd::start(opts, &why);
  if (!sshd) {
    std::printf("{\"error\":\"%s\"}\n", why.c_str());
    std::fflush(stdout);
    return 2;
  }
  std::printf("{\"port\":%u,\"pid\":%d,\"user\":\"%s\",\"password\":\"%s\",\"home\":\"%s\"}\n",
              static_cast<unsigned>(sshd->port()), static_cast<int>(sshd->pid()),
              quon::test::TestSshd::user().c_str(), quon::test::TestSshd::password().c_str(),
              quon::test::TestSshd::home().c_str());
  std::fflush(stdout);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  char buf[256];
  while (!g_stop) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
  }
  return 0;
}
