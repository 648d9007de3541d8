#pragma once
// Pieces the login tests share: the file actions a user takes once logged in, a real ssh-agent
// that lives as long as its owner, and the ssh client's keys made for one test binary.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "harness/login_helpers.h"
#include "sftp/remote_dirs.h"
#include "sftp/transfers.h"
#include "sftp_fixture.h"

namespace quon::test {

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
