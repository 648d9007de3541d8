// The remote-file code of the Windows build against the real OpenSSH sshd on 127.0.0.1: the test
// runner starts the server on the build machine and names it through the environment
// (QUON_TEST_SSHD_PORT, _USER, _PASSWORD, and QUON_TEST_REMOTE_DIR, an empty folder of the
// account's own). Without them the tests skip and say so.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/recording_sink.h"
#include "sftp/remote_dirs.h"
#include "sftp/sftp_pool.h"
#include "sftp/transfers.h"
#include "ssh/classify.h"
#include "ssh/ssh_connect.h"
#include "sys/local_files.h"
#include "windows/windows_test_support.h"

namespace quon::test {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Bytes in which a shifted, repeated or newline-translated chunk shows.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  // Line ends of both kinds, which a text-mode descriptor would rewrite.
  for (std::size_t i = 0; i + 1 < n; i += 1000) {
    s[i] = '\r';
    s[i + 1] = '\n';
  }
  return s;
}

struct TarEntry {
  std::string name;  // UTF-8, with "/" between parts
  std::string data;  // a folder when `folder` is set
  bool folder = false;
};

// One ustar header block: the name as the UTF-8 bytes it is, the way GNU tar on the server
// stores it (libarchive's writer on Windows would pass names through the ANSI code page).
std::string ustar_header(const TarEntry& e) {
  std::string h(512, '\0');
  auto put = [&](std::size_t at, std::size_t width, const std::string& text) {
    std::copy_n(text.begin(), std::min(text.size(), width), h.begin() + at);
  };
  auto octal = [](std::uint64_t v, int digits) {
    std::string out(digits, '0');
    for (int i = digits - 1; i >= 0 && v; --i, v >>= 3) out[i] = static_cast<char>('0' + (v & 7));
    return out;
  };
  put(0, 100, e.name);
  put(100, 8, octal(e.folder ? 0755 : 0644, 7));
  put(108, 8, octal(0, 7));
  put(116, 8, octal(0, 7));
  put(124, 12, octal(e.folder ? 0 : e.data.size(), 11));
  put(136, 12, octal(1600000000, 11));
  put(148, 8, std::string(8, ' '));
  h[156] = e.folder ? '5' : '0';
  put(257, 6, std::string("ustar", 6));
  put(263, 2, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, 8, octal(sum, 6) + std::string(1, '\0') + " ");
  return h;
}

// A gzip-compressed tar archive, as the server's tar would pack it.
std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    tar += ustar_header(e);
    tar += e.data;
    tar.append((512 - e.data.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, tar.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(tar.data());
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class SftpWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = env("QUON_TEST_SSHD_PORT");
    remote_root_ = env("QUON_TEST_REMOTE_DIR");
    if (port_.empty() || remote_root_.empty())
      GTEST_SKIP() << "no test sshd named in QUON_TEST_SSHD_PORT and QUON_TEST_REMOTE_DIR (the "
                      "test runner starts one on the build machine)";
    known_hosts_ = local_.path() / "known_hosts";
    pool_ = make_pool(known_hosts_);
    remote_ = remote_root_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The server's key, accepted as the page's host-key dialog does: the file side logs in to no
    // other host.
    auto p = probe_host_key(info(), pool_->connect_options());
    ASSERT_TRUE(p.ok()) << p.error().display();
    ASSERT_EQ(p->check, KnownHostCheck::NotRecorded);
    ASSERT_TRUE(record_host_key(known_hosts_files(pool_->connect_options()), p->knownHostsName,
                                *decode_base64(p->key))
                    .ok());
  }

  std::shared_ptr<SftpPool> make_pool(const fs::path& known_hosts) {
    SftpPoolOptions o;
    o.connect.known_hosts_path = path_text(known_hosts);
    return std::make_shared<SftpPool>(std::move(o));
  }

  ConnectionInfo info(std::uint16_t port = 0) const {
    return ConnectionInfo{"srv-w", "127.0.0.1", env("QUON_TEST_SSHD_USER"),
                          env("QUON_TEST_SSHD_PASSWORD"),
                          port ? port : static_cast<std::uint16_t>(std::stoi(port_))};
  }

  // Uploads `data` from a local file named `local_name` to `remote_dir`.
  std::string upload(const std::string& data, const std::string& local_name,
                     const std::string& remote_dir) {
    const fs::path src = local_.path() / fs_path(local_name);
    write_bytes(src, data);
    auto r = upload_file(
        sink_, *pool_, info(),
        UploadRequest{"term-w", "up-" + local_name, path_text(src), remote_dir, std::nullopt});
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? r.value() : std::string();
  }

  std::vector<RemoteDirEntry> list(const std::string& dir) {
    auto r = list_remote_dir(sink_, *pool_, info(), dir);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? r.value() : std::vector<RemoteDirEntry>{};
  }

  std::string port_;
  std::string remote_root_;
  std::string remote_;
  quon::testing::TempDir local_;
  fs::path known_hosts_;
  RecordingSink sink_;
  std::shared_ptr<SftpPool> pool_;
};

TEST_F(SftpWindowsTest, UploadedFilesArriveByteForByteAndListInThePagesOrder) {
  // Larger than one in-flight window, with a name in Chinese: the local file is opened by its
  // UTF-16 name and read in binary mode.
  const std::string big = pattern_bytes(3 * 1024 * 1024 + 5);
  const std::string big_name = "数据-big.bin";
  const std::string path = upload(big, big_name, remote_ + "/新建/深层");
  EXPECT_EQ(path, remote_ + "/新建/深层/" + big_name);
  upload("small", "a.txt", remote_ + "/新建");
  upload("zed", "Z.txt", remote_ + "/新建");

  const auto rows = list(remote_ + "/新建");
  std::vector<std::string> names;
  for (const auto& e : rows) names.push_back(e.name + ":" + e.entryType);
  EXPECT_EQ(names, (std::vector<std::string>{"深层:dir", "Z.txt:file", "a.txt:file"}));
  const auto deep = list(remote_ + "/新建/深层");
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0].name, big_name);
  EXPECT_EQ(deep[0].sizeBytes, big.size());

  // Download the uploaded file back, packed the way the page's packing command does it.
  const std::string archive = remote_ + "/.quon-download-back.tar.gz";
  write_bytes(local_.path() / "back.tar.gz",
              make_tar_gz({{"深层", "", true}, {"深层/" + big_name, big}}));
  upload(read_bytes(local_.path() / "back.tar.gz"), ".quon-download-back.tar.gz", remote_);
  const fs::path into = local_.path() / fs_path("下载");
  auto r = download_archive(sink_, *pool_, info(),
                            DownloadRequest{"term-w", "back", archive, path_text(into), "深层"});
  ASSERT_TRUE(r.ok()) << r.error().display();
  const std::string back = read_bytes(into / fs_path("深层") / fs_path(big_name));
  EXPECT_TRUE(back == big) << "got " << back.size() << " bytes of " << big.size();
  // Neither archive stays: not the local one, not the one on the server.
  EXPECT_FALSE(fs::exists(fs_path(local_archive_path(path_text(into), "back"))));
  std::vector<std::string> left;
  for (const auto& e : list(remote_)) left.push_back(e.name);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".quon-download-back.tar.gz"), 0);
}

TEST_F(SftpWindowsTest, TheSecondOperationReusesTheParkedSessionAndTheAcceptedKeyMatches) {
  const std::string recorded = read_bytes(known_hosts_);
  upload("one", "one.txt", remote_);
  ASSERT_EQ(pool_->size(), 1u);
  // Hashed like the ssh client's own entries, and filed under "[127.0.0.1]:port".
  EXPECT_EQ(recorded.rfind("|1|", 0), 0u) << recorded;
  list(remote_);
  bool reused = false;
  for (const auto& e : sink_.events())
    if (e.name == "app-debug" &&
        e.payload["message"].get<std::string>().rfind("reuse list_remote_dir", 0) == 0)
      reused = true;
  EXPECT_TRUE(reused) << "the listing opened a connection of its own";
  // The recorded key matches on the next connection of a fresh pool.
  auto fresh = make_pool(known_hosts_);
  EXPECT_TRUE(list_remote_dir(sink_, *fresh, info(), remote_).ok());
  EXPECT_EQ(read_bytes(known_hosts_), recorded);
}

TEST_F(SftpWindowsTest, AHostWhoseKeyWasNotAcceptedIsRefused) {
  fs::remove(known_hosts_);
  auto r = list_remote_dir(sink_, *pool_, info(), remote_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "HOST_KEY_UNKNOWN") << r.error().display();
  EXPECT_FALSE(fs::exists(known_hosts_));
}

// The server as its own jump host: the target's session speaks over a loopback socket pair that
// a relay thread carries through the jump's direct-tcpip channel, with Winsock's forms of both.
TEST_F(SftpWindowsTest, FilesGoThroughAJumpHost) {
  ConnectionInfo through = info();
  JumpHop hop;
  hop.host = "127.0.0.1";
  hop.port = through.port;
  hop.username = through.username;
  hop.password = through.password;
  through.jumps = {hop};
  upload("direct", "direct.txt", remote_);
  const std::string data = pattern_bytes(700000);
  write_bytes(local_.path() / "jumped.bin", data);
  auto up = upload_file(sink_, *pool_, through,
                        UploadRequest{"term-w", "up-j", path_text(local_.path() / "jumped.bin"),
                                      remote_, std::nullopt});
  ASSERT_TRUE(up.ok()) << up.error().display();
  auto rows = list_remote_dir(sink_, *pool_, through, remote_);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  std::vector<std::string> names;
  for (const auto& e : *rows) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"direct.txt", "jumped.bin"}));
  EXPECT_EQ(rows->back().sizeBytes, data.size());
  // Parked apart from the direct session: another way there is another connection.
  EXPECT_EQ(pool_->size(), 2u);
  pool_.reset();  // every relay ends with its session
}

TEST_F(SftpWindowsTest, ARecordedKeyThatDiffersRefusesTheConnection) {
  // Another host's ED25519 key filed under this server's name.
  write_bytes(known_hosts_,
              "[127.0.0.1]:" + port_ +
                  " ssh-ed25519 "
                  "AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\n");
  auto r = list_remote_dir(sink_, *pool_, info(), remote_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "SSH_LIST_REMOTE_DIR_HANDSHAKE") << r.error().display();
  EXPECT_NE(r.error().text().find("中间人"), std::string::npos) << r.error().text();
}

TEST_F(SftpWindowsTest, AClosedPortIsReportedAsARefusedConnection) {
  // A port that was free a moment ago: Winsock's refusal must keep its kind on the way up.
  WSADATA data{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  auto r = list_remote_dir(sink_, *pool_, info(ntohs(a.sin_port)), remote_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(classify_session_failure(r.error()).code, "CONN_REFUSED") << r.error().display();
}

TEST_F(SftpWindowsTest, AnArchiveWithAnEntryOutsideItsFolderLeavesTheTargetAsItWas) {
  const fs::path into = local_.path() / "target";
  fs::create_directories(into / "top");
  write_bytes(into / "top" / "keep.txt", "old");
  write_bytes(local_.path() / "bad.tar.gz",
              make_tar_gz({{"top/new.txt", "new"}, {"other/evil.txt", "evil"}}));
  upload(read_bytes(local_.path() / "bad.tar.gz"), ".quon-download-bad.tar.gz", remote_);
  auto r = download_archive(sink_, *pool_, info(),
                            DownloadRequest{"term-w", "bad", remote_ + "/.quon-download-bad.tar.gz",
                                            path_text(into), "top"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("other/evil.txt"), std::string::npos) << r.error().display();
  // Only what was there before: no new file, no staging folder left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(into))
    if (fs::path(e.path()).filename().string().rfind(".quon-download-", 0) != 0)
      names.push_back(path_text(fs::relative(e.path(), into)));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"top", "top\\keep.txt"}));
  EXPECT_EQ(read_bytes(into / "top" / "keep.txt"), "old");
}

}  // namespace
}  // namespace quon::test
