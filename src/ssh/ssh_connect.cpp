#include "ssh/ssh_connect.h"

#include <fcntl.h>
#include <libssh2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/file_handles.h"
#include "sys/local_files.h"

namespace quon {
namespace {

constexpr int kConnectTimeoutMs = 8000;
constexpr long kSessionTimeoutMs = 10000;
constexpr long kGoodbyeTimeoutMs = 1000;

// libssh2 would offer ECDSA first, while the ssh client records the ED25519 key of a server in
// the known_hosts file both share; asking for ED25519 first makes both look at the same key.
constexpr const char* kPreferredHostKey = "ssh-ed25519";

struct SessionFree {
  void operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
};
using SessionPtr = std::unique_ptr<LIBSSH2_SESSION, SessionFree>;

struct KnownHostsFree {
  void operator()(LIBSSH2_KNOWNHOSTS* k) const { libssh2_knownhost_free(k); }
};
using KnownHostsPtr = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

Libssh2Error session_error(LIBSSH2_SESSION* s, int rc) {
  char* msg = nullptr;
  int len = 0;
  int last = libssh2_session_last_error(s, &msg, &len, 0);
  Libssh2Error e;
  e.cls = Libssh2Error::Class::Session;
  e.number = rc != 0 ? rc : last;
  e.text = msg ? std::string(msg, static_cast<size_t>(len)) : std::string();
  return e;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

int known_host_key_bits(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return 0;
  }
}

// The name the ssh client files a server under: the bare host for port 22, "[host]:port" else.
std::string known_hosts_name(const ConnectionInfo& info) {
  if (info.port == 22) return info.host;
  return "[" + info.host + "]:" + std::to_string(info.port);
}

std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Appends one line to the file rather than rewriting it: libssh2 would write back only the lines
// it understood, and the file belongs to the user's ssh client as well.
void append_known_host(LIBSSH2_SESSION* s, const std::string& path, const std::string& name,
                       const char* key, size_t key_len, int type_bits, bool needs_newline) {
  KnownHostsPtr fresh(libssh2_knownhost_init(s));
  if (!fresh) return;
  // Hashed like the entries the Debian ssh client writes, so the file does not list the hosts.
  unsigned char salt[20];
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (RAND_bytes(salt, sizeof salt) != 1 ||
      !HMAC(EVP_sha1(), salt, sizeof salt, reinterpret_cast<const unsigned char*>(name.data()),
            name.size(), digest, &digest_len))
    return;
  const std::string salt64 = base64(salt, sizeof salt);
  const std::string hash64 = base64(digest, digest_len);
  libssh2_knownhost* entry = nullptr;
  if (libssh2_knownhost_addc(fresh.get(), hash64.c_str(), salt64.c_str(), key, key_len, nullptr, 0,
                             LIBSSH2_KNOWNHOST_TYPE_SHA1 | LIBSSH2_KNOWNHOST_KEYENC_RAW | type_bits,
                             &entry) != 0)
    return;
  char line[8192];
  size_t len = 0;
  if (libssh2_knownhost_writeline(fresh.get(), entry, line, sizeof line, &len,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
    return;
  const std::string dir = path_text(fs_path(path).parent_path());
  if (!dir.empty()) make_local_dir(dir, 0700);
  UniqueFd fd(open_local_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644));
  if (!fd) return;
  std::string text = (needs_newline ? "\n" : "") + std::string(line, len);
  if (text.empty() || text.back() != '\n') text += '\n';
  // A failed append leaves the host trusted for this connection only, as the ssh client does.
  (void)!::write(fd.get(), text.data(), text.size());
}

// A missing or unreadable file reads as empty.
std::string read_text(const std::string& path) {
  std::ifstream in(fs_path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The user's file and the machine-wide one are looked at as one list, as the ssh client does: a
// match in either passes, a host recorded in either with other keys only has changed, and only a
// host in neither is recorded, in the user's file.
AppResult<void> check_host_key(LIBSSH2_SESSION* s, const ConnectionInfo& info,
                               const std::string& stage, const std::string& path,
                               const std::string& global_path) {
  size_t key_len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(s, &key_len, &type);
  if (!key) return fail(classify_ssh_error(stage, session_error(s, 0)));
  auto host_key_failure = [&](const std::string& why) {
    return AppError::coded("SSH_" + upper_ascii(stage), stage + "失败：" + why);
  };
  const std::string text = read_text(path);
  const std::string name = known_hosts_name(info);
  switch (check_known_host(s, text + "\n" + read_text(global_path), name, key, key_len, type)) {
    case KnownHostCheck::Match:
      return {};
    case KnownHostCheck::NotRecorded:
      append_known_host(s, path, name, key, key_len, known_host_key_bits(type),
                        !text.empty() && text.back() != '\n');
      return {};
    case KnownHostCheck::Changed:
      return fail(
          host_key_failure("服务器主机密钥与 known_hosts 中的记录不一致，可能存在中间人攻击"));
    case KnownHostCheck::UnsupportedType:
      return fail(host_key_failure("不支持的主机密钥类型"));
    case KnownHostCheck::Failed:
      break;
  }
  return fail(host_key_failure("无法校验服务器主机密钥"));
}

// The preference names only methods this build of the library supports: libssh2 1.10 strips an
// unsupported name with an overlapping memcpy.
void prefer_ed25519_host_key(LIBSSH2_SESSION* s) {
  const char** algs = nullptr;
  int n = libssh2_session_supported_algs(s, LIBSSH2_METHOD_HOSTKEY, &algs);
  if (n <= 0 || !algs) return;
  std::string others;
  bool has_preferred = false;
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(algs[i], kPreferredHostKey) == 0) {
      has_preferred = true;
      continue;
    }
    others += std::string(",") + algs[i];
  }
  libssh2_free(s, algs);
  if (has_preferred)
    (void)libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY,
                                      (kPreferredHostKey + others).c_str());
}

}  // namespace

struct SshSessionFactory {
  static std::unique_ptr<SshSession> make(TcpSocket fd, SessionPtr s) {
    return std::unique_ptr<SshSession>(new SshSession(std::move(fd), s.release()));
  }
};

SshSession::~SshSession() {
  if (session_) {
    // Blocking, or libssh2 answers EAGAIN and frees nothing; a short limit keeps a peer that
    // stopped reading from holding the releasing thread for long.
    libssh2_session_set_blocking(session_, 1);
    libssh2_session_set_timeout(session_, kGoodbyeTimeoutMs);
    libssh2_session_disconnect(session_, "closing");
    libssh2_session_free(session_);
  }
}

bool SshSession::authenticated() const {
  return session_ && libssh2_userauth_authenticated(session_) != 0;
}

Libssh2Error SshSession::last_error(int rc) const {
  return session_error(session_, rc);
}

void ensure_libssh2_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

KnownHostCheck check_known_host(LIBSSH2_SESSION* s, const std::string& known_hosts_text,
                                const std::string& name, const char* key, std::size_t key_len,
                                int hostkey_type) {
  const int type_bits = known_host_key_bits(hostkey_type);
  if (type_bits == 0) return KnownHostCheck::UnsupportedType;
  KnownHostsPtr known(libssh2_knownhost_init(s));
  if (!known) return KnownHostCheck::Failed;
  // Line by line, so that one line libssh2 cannot read (a marker, a key type it does not know)
  // does not hide the lines after it.
  std::istringstream lines(known_hosts_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    (void)libssh2_knownhost_readline(known.get(), line.data(), line.size(),
                                     LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  // Port -1: the name already carries the port; libssh2 would otherwise also accept an entry
  // filed under the bare host, which the ssh client does not do for other ports.
  auto check = [&](int bits) {
    return libssh2_knownhost_checkp(
        known.get(), name.c_str(), -1, key, key_len,
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | bits, nullptr);
  };
  switch (check(type_bits)) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return KnownHostCheck::Match;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return KnownHostCheck::Changed;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      break;
    default:
      return KnownHostCheck::Failed;
  }
  // libssh2 looks only at entries of the offered key's type, so a host recorded with an ED25519
  // key that now offers nothing but an ECDSA key would look new. Without a key type the check
  // compares the offered key with every entry of the host, of any type.
  switch (check(0)) {
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return KnownHostCheck::NotRecorded;
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:  // the same key filed under another type's name
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return KnownHostCheck::Changed;
    default:
      return KnownHostCheck::Failed;
  }
}

AppResult<std::unique_ptr<SshSession>> open_ssh_session(const ConnectionInfo& info,
                                                        const std::string& label,
                                                        const ConnectOptions& opts) {
  ensure_libssh2_initialised();
  auto fd = tcp_connect(info, kConnectTimeoutMs);
  if (!fd) return fail(std::move(fd.error()));

  SessionPtr s(libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr));
  if (!s) return fail(AppError::ssh("libssh2 session init failed"));
  // The session is freed before the socket closes on every path below: `s` is declared after
  // `fd` and so released first.
  libssh2_session_set_blocking(s.get(), 1);
  prefer_ed25519_host_key(s.get());
  libssh2_session_set_timeout(s.get(), kSessionTimeoutMs);

  const std::string handshake_stage = label + "_handshake";
  int rc = libssh2_session_handshake(s.get(), static_cast<libssh2_socket_t>(fd->get()));
  if (rc != 0) return fail(classify_ssh_error(handshake_stage, session_error(s.get(), rc)));

  const std::string path =
      opts.known_hosts_path.empty() ? user_known_hosts_path() : opts.known_hosts_path;
  const std::string global_path = opts.global_known_hosts_path.empty()
                                      ? system_known_hosts_path()
                                      : opts.global_known_hosts_path;
  auto checked = check_host_key(s.get(), info, handshake_stage, path, global_path);
  if (!checked) return fail(std::move(checked.error()));

  rc = libssh2_userauth_password_ex(
      s.get(), info.username.data(), static_cast<unsigned>(info.username.size()),
      info.password.data(), static_cast<unsigned>(info.password.size()), nullptr);
  if (rc != 0) return fail(classify_ssh_error(label + "_auth", session_error(s.get(), rc)));
  if (libssh2_userauth_authenticated(s.get()) == 0)
    return fail(AppError::coded("AUTH_FAILED", "账号或密码不正确"));
  return SshSessionFactory::make(std::move(*fd), std::move(s));
}

}  // namespace quon
