// Host keys as the page's dialogs show and change them: fingerprints against ssh-keygen's, entries
// recorded the way the ssh client finds them, the line of a changed key, and one line removed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "harness/test_sshd.h"
#include "ssh/host_keys.h"

namespace quon {
namespace {

using test::run_shell;
using test::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spill(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct PipeClose {
  void operator()(std::FILE* f) const { ::pclose(f); }
};

std::string output_of(const std::string& command) {
  std::unique_ptr<std::FILE, PipeClose> p(::popen(command.c_str(), "r"));
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

struct Key {
  std::string pub_path;
  std::string type;  // as the .pub file names it
  std::string line;  // "type base64"
  std::string blob;
};

Key make_key(const TempDir& dir, const std::string& name, const std::string& keygen_args) {
  Key k;
  const std::string path = dir.path() + "/" + name;
  EXPECT_EQ(run_shell("ssh-keygen -q " + keygen_args + " -N '' -f '" + path + "' >/dev/null"), 0);
  k.pub_path = path + ".pub";
  std::istringstream pub(slurp(k.pub_path));
  std::string b64;
  pub >> k.type >> b64;
  k.line = k.type + " " + b64;
  k.blob = decode_base64(b64).value_or("");
  return k;
}

TEST(HostKeys, FingerprintAndTypeAreWhatSshKeygenPrints) {
  TempDir dir;
  for (const char* args : {"-t ed25519", "-t ecdsa -b 256", "-t ecdsa -b 521", "-t rsa -b 3072"}) {
    SCOPED_TRACE(args);
    const Key k = make_key(dir, "k", args);
    ASSERT_FALSE(k.blob.empty());
    // "256 SHA256:... comment (ED25519)": the second field.
    std::istringstream printed(output_of("ssh-keygen -lf '" + k.pub_path + "'"));
    std::string bits, fingerprint;
    printed >> bits >> fingerprint;
    EXPECT_EQ(host_key_fingerprint(k.blob), fingerprint);
    EXPECT_EQ(host_key_type_name(k.blob), k.type);
    EXPECT_EQ(encode_base64(k.blob), k.line.substr(k.type.size() + 1));
    std::filesystem::remove(dir.path() + "/k");
    std::filesystem::remove(k.pub_path);
  }
  EXPECT_EQ(host_key_type_name(std::string("\0\0\0\x40", 4)), "");  // a length past the end
  EXPECT_EQ(decode_base64("not base64!"), std::nullopt);
}

TEST(HostKeys, RecordedKeysAreHashedFoundBySshKeygenAndNeverAddedTwice) {
  TempDir dir;
  const Key ed = make_key(dir, "ed", "-t ed25519");
  const Key other = make_key(dir, "other", "-t ed25519");
  const KnownHostsFiles files{dir.path() + "/ssh/known_hosts", dir.path() + "/system"};
  spill(files.system, "");

  struct Case {
    const char* what;
    std::string host;
    std::uint16_t port;
    std::string before;  // the user's file as it was; absent folder when empty
  } cases[] = {
      {"another port, no file yet", "127.0.0.1", 2222, ""},
      {"port 22: the bare name", "127.0.0.1", 22, ""},
      {"a last line without its line end", "127.0.0.1", 2200, "[example]:1 " + other.line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path() + "/ssh");
    if (!c.before.empty()) {
      std::filesystem::create_directories(dir.path() + "/ssh");
      spill(files.user, c.before);
    }
    const std::string name = known_hosts_name(c.host, c.port);
    ASSERT_TRUE(record_host_key(files, name, ed.blob).ok());
    const std::string after = slurp(files.user);
    ASSERT_EQ(after.rfind(c.before.empty() ? "" : c.before + "\n", 0), 0u) << after;
    const std::string added = after.substr(c.before.empty() ? 0 : c.before.size() + 1);
    EXPECT_EQ(added.rfind("|1|", 0), 0u) << added;
    EXPECT_EQ(added.back(), '\n');
    EXPECT_EQ(
        run_shell("ssh-keygen -F '" + name + "' -f '" + files.user + "' | grep -q ' ssh-ed25519 '"),
        0);
    EXPECT_EQ(look_up_host_key(files, name, ed.blob).check, KnownHostCheck::Match);

    // Accepting it again changes nothing; another key for the name waits for the old to go.
    ASSERT_TRUE(record_host_key(files, name, ed.blob).ok());
    auto refused = record_host_key(files, name, other.blob);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "主机密钥已改变，请先删除旧记录");
    EXPECT_EQ(slurp(files.user), after);
  }
  EXPECT_EQ(slurp(files.system), "");
}

TEST(HostKeys, AChangedKeyNamesTheLineThatHoldsTheOldOne) {
  TempDir dir;
  const Key ed = make_key(dir, "ed", "-t ed25519");
  const Key old = make_key(dir, "old", "-t ed25519");
  const Key ec = make_key(dir, "ec", "-t ecdsa");
  const std::string name = "[127.0.0.1]:2222";
  const KnownHostsFiles files{dir.path() + "/user", dir.path() + "/system"};
  auto hashed = [&](const std::string& text) {
    const std::string path = dir.path() + "/to_hash";
    spill(path, text);
    EXPECT_EQ(run_shell("ssh-keygen -q -H -f '" + path + "' >/dev/null 2>&1"), 0);
    return slurp(path);
  };
  const std::string others = "# mine\n\n[example]:1 " + ed.line + "\n";

  struct Case {
    const char* what;
    std::string user, system;
    KnownHostCheck check;
    std::string file;  // empty: no line named
    std::size_t line;
    std::string fingerprint;
  } cases[] = {
      {"recorded with this key", others + name + " " + ed.line + "\n", "", KnownHostCheck::Match,
       "", 0, ""},
      {"recorded with another", others + name + " " + old.line + "\n", "", KnownHostCheck::Changed,
       files.user, 4, host_key_fingerprint(old.blob)},
      {"hashed, recorded under another key type", others + hashed(name + " " + ec.line + "\n"), "",
       KnownHostCheck::Changed, files.user, 4, host_key_fingerprint(ec.blob)},
      {"only in the system file", others, "[x]:1 " + ed.line + "\n" + name + " " + old.line,
       KnownHostCheck::Changed, files.system, 2, host_key_fingerprint(old.blob)},
      {"both files: the user's first", name + " " + ec.line + "\n", name + " " + old.line + "\n",
       KnownHostCheck::Changed, files.user, 1, host_key_fingerprint(ec.blob)},
      {"not recorded", others, "", KnownHostCheck::NotRecorded, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spill(files.user, c.user);
    spill(files.system, c.system);
    const HostKeyStatus s = look_up_host_key(files, name, ed.blob);
    EXPECT_EQ(s.check, c.check);
    if (c.file.empty()) {
      EXPECT_FALSE(s.recorded.has_value());
      continue;
    }
    ASSERT_TRUE(s.recorded.has_value());
    EXPECT_EQ(s.recorded->file, c.file);
    EXPECT_EQ(s.recorded->line, c.line);
    EXPECT_EQ(s.recorded->fingerprint, c.fingerprint);
  }
}

TEST(HostKeys, ForgettingRemovesThatOneLineAndKeepsEveryOtherByte) {
  TempDir dir;
  const Key ed = make_key(dir, "ed", "-t ed25519");
  const Key old = make_key(dir, "old", "-t ed25519");
  const std::string name = "[127.0.0.1]:2222";
  const KnownHostsFiles files{dir.path() + "/user", dir.path() + "/system"};
  // Line ends of both kinds and a last line without one: all of it stays as it was.
  const std::string head = "# kept\r\n[example]:1 " + ed.line + "\n";
  const std::string tail = "\n[example]:2 " + ed.line;
  const std::string entry = name + " " + old.line + "\r\n";
  const std::string system = name + " " + old.line + "\n";

  struct Case {
    const char* what;
    std::string file;
    std::size_t line;
    const char* refusal;  // empty: removed
  } cases[] = {
      {"the system file", files.system, 1, "系统级 known_hosts 无法在此修改"},
      {"a file that is neither", dir.path() + "/elsewhere", 3, "只能修改用户自己的 known_hosts"},
      {"another host's line", files.user, 2, "known_hosts 第 2 行已不是 [127.0.0.1]:2222 的记录"},
      {"a comment", files.user, 1, "known_hosts 第 1 行已不是"},
      {"past the end", files.user, 9, "known_hosts 第 9 行已不是"},
      {"the entry", files.user, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spill(files.user, head + entry + tail);
    spill(files.system, system);
    auto r = forget_host_key(files, name, c.file, c.line);
    if (*c.refusal) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display().rfind(c.refusal, 0), 0u) << r.error().display();
      EXPECT_EQ(slurp(files.user), head + entry + tail);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(slurp(files.user), head + tail);
    }
    EXPECT_EQ(slurp(files.system), system);
  }
  // With both old entries gone the host is new again.
  spill(files.system, "");
  EXPECT_EQ(look_up_host_key(files, name, ed.blob).check, KnownHostCheck::NotRecorded);
}

}  // namespace
}  // namespace quon
