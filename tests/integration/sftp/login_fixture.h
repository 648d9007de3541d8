#pragma once
// Pieces the login tests share: the file actions a user takes once logged in, a real ssh-agent
// that lives as long as its owner, and the ssh client's keys made for one test binary.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "sftp/remote_dirs.h"
#include "sftp/transfers.h"
#include "sftp_fixture.h"

namespace quon::test {

inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Lists, uploads to and downloads from `remote`, a folder of `owner`'s on the server, through
// `info`: what the user does with files once logged in.
inline ::testing::AssertionResult files_round_trip(SftpPool& pool, const ConnectionInfo& info,
                                                   const std::string& remote,
                                                   const std::string& owner,
                                                   const std::string& local_dir) {
  RecordingSink sink;
  std::filesystem::create_directories(remote);
  write_file(remote + "/marker.txt", "here");
  run_shell("chown -R " + owner + ": " + shell_quoted(remote));
  auto rows = list_remote_dir(sink, pool, info, remote);
  if (!rows) return ::testing::AssertionFailure() << "listing: " << rows.error().display();
  bool listed = false;
  for (const auto& r : *rows) listed = listed || r.name == "marker.txt";
  if (!listed) return ::testing::AssertionFailure() << "marker.txt not listed";

  const std::string bytes = pattern_bytes(300000);
  std::filesystem::create_directories(local_dir);
  write_file(local_dir + "/up.bin", bytes);
  auto up = upload_file(sink, pool, info,
                        UploadRequest{"term-1", "up", local_dir + "/up.bin", remote, "up.bin"});
  if (!up) return ::testing::AssertionFailure() << "upload: " << up.error().display();
  if (read_file(remote + "/up.bin") != bytes)
    return ::testing::AssertionFailure() << "the uploaded bytes differ";

  const std::string archive = remote + "/.quon-download-round.tar.gz";
  if (run_shell("tar czf " + shell_quoted(archive) + " -C " + shell_quoted(remote) +
                " marker.txt up.bin && chown " + owner + ": " + shell_quoted(archive)) != 0)
    return ::testing::AssertionFailure() << "tar failed";
  const std::string into = local_dir + "/got";
  auto down = download_archive(sink, pool, info, DownloadRequest{"term-1", "down", archive, into});
  if (!down) return ::testing::AssertionFailure() << "download: " << down.error().display();
  if (read_file(into + "/up.bin") != bytes || read_file(into + "/marker.txt") != "here")
    return ::testing::AssertionFailure() << "the downloaded bytes differ";
  for (const std::string& secret : {info.password, info.passphrase}) {
    if (!secret.empty() && sink.everything().find(secret) != std::string::npos)
      return ::testing::AssertionFailure() << "a secret reached the events";
  }
  return ::testing::AssertionSuccess();
}

// An ssh-agent of the test's own on a socket in `dir`, holding the keys added to it; killed when
// it goes.
class TestAgent {
 public:
  explicit TestAgent(const std::string& dir) : socket_(dir + "/agent.sock") {
    const std::string env = dir + "/agent.env";
    if (run_shell("ssh-agent -s -a " + shell_quoted(socket_) + " > " + shell_quoted(env) +
                  " 2>/dev/null") != 0)
      return;
    // "SSH_AGENT_PID=1234; export SSH_AGENT_PID;"
    const std::string text = read_file(env);
    const std::size_t at = text.find("SSH_AGENT_PID=");
    if (at != std::string::npos) pid_ = std::atoi(text.c_str() + at + 14);
  }
  ~TestAgent() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& socket() const { return socket_; }
  bool add(const std::string& key) const {
    return run_shell("SSH_AUTH_SOCK=" + shell_quoted(socket_) + " ssh-add -q " + shell_quoted(key) +
                     " </dev/null >/dev/null 2>&1") == 0;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

struct PipeClose {
  void operator()(std::FILE* f) const { ::pclose(f); }
};

inline std::string output_of(const std::string& command) {
  std::unique_ptr<std::FILE, PipeClose> p(::popen(command.c_str(), "r"));
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// What `ss -tnp` says of the connections to 127.0.0.1:port: the process ids holding their client
// ends.
inline std::vector<pid_t> pids_connected_to(std::uint16_t port) {
  const std::string out =
      output_of("ss -tnpH state established '( dport = :" + std::to_string(port) +
                " and dst 127.0.0.1 )' 2>/dev/null");
  std::vector<pid_t> pids;
  for (std::size_t at = out.find("pid="); at != std::string::npos; at = out.find("pid=", at + 4))
    pids.push_back(static_cast<pid_t>(std::atoi(out.c_str() + at + 4)));
  return pids;
}

// Whether `pid` is `ancestor` or one of its children's children, by /proc.
inline bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == ancestor) return true;
    // "pid (name) state ppid ...": the name may hold spaces, so read past its last parenthesis.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    pid = parent;
  }
  return false;
}

// Polls `done` until it holds or a generous deadline passes.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace quon::test
