// What a key or agent login needs locally, looked at before any connection: key files in every
// form ssh-keygen writes them, files that are not keys, and the agent's socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness/test_sshd.h"
#include "ssh/key_files.h"

namespace quon {
namespace {

using test::run_shell;
using test::TempDir;

TEST(KeyFiles, EveryFormSshKeygenWritesIsReadAndItsPassphraseNeedTold) {
  TempDir dir;
  const std::string d = dir.path();
  struct Case {
    const char* name;
    std::string keygen;  // arguments; empty: the file is written below
    bool encrypted;
  } keys[] = {
      {"ed25519", "-t ed25519 -N ''", false},
      {"ed25519_pass", "-t ed25519 -N 'secret-pass-1'", true},
      {"ecdsa", "-t ecdsa -N ''", false},
      {"rsa3072", "-t rsa -b 3072 -N ''", false},
      {"rsa_pem_pass", "-t rsa -b 2048 -m PEM -N 'secret-pass-2'", true},
      {"ec_pem", "-t ecdsa -m PEM -N ''", false},
      {"ec_pkcs8", "-t ecdsa -m PKCS8 -N ''", false},
      {"ec_pkcs8_pass", "-t ecdsa -m PKCS8 -N 'secret-pass-3'", true},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    const std::string path = d + "/" + k.name;
    ASSERT_EQ(run_shell("ssh-keygen -q " + k.keygen + " -f '" + path + "' >/dev/null"), 0);
    auto r = inspect_key_file(path);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->encrypted, k.encrypted);
  }

  std::filesystem::create_directories(d + "/a_folder");
  std::ofstream(d + "/empty");
  std::ofstream(d + "/text") << "hello\n";
  std::ofstream(d + "/ppk") << "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n";
  std::ofstream(d + "/broken") << "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n"
                                  "-----END OPENSSH PRIVATE KEY-----\n";
  struct Bad {
    const char* what;
    std::string path;
    const char* code;
    const char* text;
  } bad[] = {
      {"missing", d + "/nothing-here", "KEY_FILE_UNREADABLE", "私钥文件不存在或无法读取"},
      {"a folder", d + "/a_folder", "KEY_FILE_UNREADABLE", "私钥文件不存在或无法读取"},
      {"no path", "", "KEY_FILE_UNREADABLE", "私钥文件不存在或无法读取"},
      {"the public half", d + "/ed25519.pub", "KEY_FILE_INVALID", "不是可用的私钥文件"},
      {"an empty file", d + "/empty", "KEY_FILE_INVALID", "不是可用的私钥文件"},
      {"text", d + "/text", "KEY_FILE_INVALID", "不是可用的私钥文件"},
      {"a PuTTY key", d + "/ppk", "KEY_FILE_INVALID", "不是可用的私钥文件"},
      {"a broken body", d + "/broken", "KEY_FILE_INVALID", "不是可用的私钥文件"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    auto r = inspect_key_file(b.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), b.code);
    EXPECT_EQ(r.error().display(), b.text);
  }
}

TEST(KeyFiles, TheAgentIsItsSocketAndNothingElse) {
  TempDir dir;
  const std::string sock = dir.path() + "/agent.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof a.sun_path);
  std::copy(sock.begin(), sock.end(), a.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::ofstream(dir.path() + "/plain") << "x";

  auto found = find_agent(sock);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, sock);
  for (const std::string& not_one : {dir.path() + "/plain", dir.path() + "/gone"}) {
    auto r = find_agent(not_one);
    ASSERT_FALSE(r.ok()) << not_one;
    EXPECT_EQ(r.error().code(), "AGENT_MISSING");
    EXPECT_EQ(r.error().display(), "未找到 SSH agent");
  }
  ::close(fd);
}

}  // namespace
}  // namespace quon
