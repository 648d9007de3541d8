/*
 * Checks a server's raw key blob against the user's and the system's known_hosts, and adds or
 * removes entries in the user's file. Lookups join both texts and let libssh2 compare them, using
 * a session that is not connected; when the key has changed, the lines are tried one by one to
 * find the one to show. Recording runs the same lookup first and appends only if the name is new.
 * Forgetting takes a file and line number, as a lookup reports them, and checks that the line
 * still records the name before rewriting the file. No state is kept between calls except the
 * one-time libssh2 initialisation, so each operation reads the files afresh.
 */
#include "ssh/host_keys.h"

#include <fcntl.h>
#include <libssh2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/file_handles.h"
#include "ssh/tcp_socket.h"
#include "sys/local_files.h"
#include "sys/private_files.h"

namespace quon {
namespace {

struct SessionFree {
  void operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
};
using SessionPtr = std::unique_ptr<LIBSSH2_SESSION, SessionFree>;

// The collection uses its session's allocator, so it must be freed before the session. Callers get
// this by declaring the session first, since locals are destroyed in reverse order.
struct KnownHostsFree {
  void operator()(LIBSSH2_KNOWNHOSTS* k) const { libssh2_knownhost_free(k); }
};
using KnownHostsPtr = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

// A session that is never connected: the known-hosts calls only borrow its allocator.
SessionPtr bare_session() {
  // Has to come before the session is made, because these functions may be the first in the
  // process to use libssh2.
  ensure_libssh2_initialised();
  return SessionPtr(libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr));
}

// Maps a libssh2 host key type to the key bits of a known_hosts entry. Zero means the type cannot
// be stored, and callers must stop there: check_known_host uses zero bits on purpose to mean "any
// type".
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

// The libssh2 host key type of a blob, by the name it carries.
int hostkey_type_of(std::string_view blob) {
  // The type is read from the blob because callers here have no live connection to ask. An unknown
  // or empty name becomes UNKNOWN, which known_host_key_bits turns into 0 and so into
  // UnsupportedType.
  const std::string name = host_key_type_name(blob);
  if (name == "ssh-ed25519") return LIBSSH2_HOSTKEY_TYPE_ED25519;
  if (name == "ecdsa-sha2-nistp256") return LIBSSH2_HOSTKEY_TYPE_ECDSA_256;
  if (name == "ecdsa-sha2-nistp384") return LIBSSH2_HOSTKEY_TYPE_ECDSA_384;
  if (name == "ecdsa-sha2-nistp521") return LIBSSH2_HOSTKEY_TYPE_ECDSA_521;
  if (name == "ssh-rsa") return LIBSSH2_HOSTKEY_TYPE_RSA;
  if (name == "ssh-dss") return LIBSSH2_HOSTKEY_TYPE_DSS;
  return LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
}

// A missing or unreadable file reads as empty.
std::string read_text(const std::string& path) {
  // Binary mode keeps "\r\n" as it is on disk; forget_host_key writes this text back and must not
  // alter other lines.
  std::ifstream in(fs_path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's lines without their line ends; a last line without one counts too.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only the line end is dropped. Blank lines stay in the list, so index + 1 is the line number
    // in the file.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

// The key blob a known_hosts line records: the field after the host names (and a marker).
std::optional<std::string> key_of_line(const std::string& line) {
  std::istringstream in(line);
  std::string first, type, b64;
  if (!(in >> first)) return std::nullopt;
  // For "@revoked host ssh-rsa AAAA...", the first word is the marker, so a second read moves on
  // to the host names. Type and key then follow as on a plain line, and a trailing comment is left
  // unread.
  if (first[0] == '@' && !(in >> first)) return std::nullopt;
  if (!(in >> type >> b64)) return std::nullopt;
  auto blob = decode_base64(b64);
  // The type written on the line must equal the name inside the blob; otherwise the line counts as
  // having no readable key.
  if (!blob || host_key_type_name(*blob) != type) return std::nullopt;
  return blob;
}

AppError host_key_error(std::string text) {
  return AppError::coded("HOST_KEY_FILE", std::move(text));
}

}  // namespace

void ensure_libssh2_initialised() {
  // Threads that arrive during the first call wait until it has finished, so none goes on with a
  // half-initialised library.
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// Each field falls back on its own. A field already filled in passes through, so record_host_key
// can hand its resolved files to look_up_host_key, which resolves them again.
KnownHostsFiles resolve_known_hosts_files(const KnownHostsFiles& files) {
  return {files.user.empty() ? user_known_hosts_path() : files.user,
          files.system.empty() ? system_known_hosts_path() : files.system};
}

std::string known_hosts_name(const std::string& host, std::uint16_t port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

std::string encode_base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. A 20-byte salt needs 4 * 7 + 1 = 29 bytes, and the resize below leaves
  // 28.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  // "QUI=" decodes to n = 3 with one padding character, so the result is cut to the two bytes
  // "AB".
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string host_key_fingerprint(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string b64 =
      encode_base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string host_key_type_name(std::string_view blob) {
  if (blob.size() < 4) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  // The blob starts with a big-endian 32-bit length and then the name: 00 00 00 0b is followed by
  // the 11 characters "ssh-ed25519".
  const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                          (std::size_t{p[2]} << 8) | std::size_t{p[3]};
  // The size test above keeps blob.size() - 4 from wrapping around. The limit of 64 turns away
  // data that is not a key blob before anything is copied.
  if (len == 0 || len > 64 || len > blob.size() - 4) return {};
  std::string name(blob.substr(4, len));
  for (char c : name)
    if (c <= ' ' || c > '~') return {};
  return name;
}

KnownHostCheck check_known_host(LIBSSH2_SESSION* s, const std::string& known_hosts_text,
                                const std::string& name, const char* key, std::size_t key_len,
                                int hostkey_type) {
  const int type_bits = known_host_key_bits(hostkey_type);
  // Must return before any lookup, since zero bits would make the first check below compare
  // against entries of every type.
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
  // Match is decided here alone. NOTFOUND only means no entry of this key type, so it goes on to
  // the wider check.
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

HostKeyStatus look_up_host_key(const KnownHostsFiles& given, const std::string& name,
                               std::string_view blob) {
  const KnownHostsFiles files = resolve_known_hosts_files(given);
  HostKeyStatus out;
  SessionPtr s = bare_session();
  // The status still holds its default, Failed, so a missing session is not mistaken for an
  // unrecorded host.
  if (!s) return out;
  const int type = hostkey_type_of(blob);
  const std::string user_text = read_text(files.user);
  const std::string system_text = read_text(files.system);
  // The newline between the texts keeps an unfinished last line of the user's file from running
  // into the first line of the system file.
  out.check = check_known_host(s.get(), user_text + "\n" + system_text, name, blob.data(),
                               blob.size(), type);
  if (out.check != KnownHostCheck::Changed) return out;
  // Which line it was, for the user to see and remove: each line alone against the key.
  for (const auto& [path, text] :
       {std::pair{&files.user, &user_text}, std::pair{&files.system, &system_text}}) {
    const auto lines = lines_of(*text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].empty() || lines[i][0] == '#') continue;
      // No line can match here, because the joined check would have said Match. A line alone gives
      // Changed when it records this name, and NotRecorded when it is about other hosts or libssh2
      // cannot read it.
      if (check_known_host(s.get(), lines[i], name, blob.data(), blob.size(), type) !=
          KnownHostCheck::Changed)
        continue;
      auto old = key_of_line(lines[i]);
      // Lines count from 1, as forget_host_key expects. The fingerprint stays empty when
      // key_of_line cannot read the key.
      out.recorded = KnownHostEntry{*path, i + 1, old ? host_key_fingerprint(*old) : ""};
      return out;
    }
  }
  return out;
}

AppResult<void> record_host_key(const KnownHostsFiles& given, const std::string& name,
                                std::string_view blob) {
  const KnownHostsFiles files = resolve_known_hosts_files(given);
  const int type = hostkey_type_of(blob);
  const int type_bits = known_host_key_bits(type);
  if (type_bits == 0) return fail(host_key_error("不支持的主机密钥类型"));
  // Match succeeds without writing, so recording the same key twice adds no second line. Only
  // NotRecorded goes on to the append.
  switch (look_up_host_key(files, name, blob).check) {
    case KnownHostCheck::Match:
      return {};
    case KnownHostCheck::NotRecorded:
      break;
    case KnownHostCheck::Changed:
      return fail(AppError::coded("HOST_KEY_CHANGED", "主机密钥已改变，请先删除旧记录"));
    case KnownHostCheck::UnsupportedType:
      return fail(host_key_error("不支持的主机密钥类型"));
    case KnownHostCheck::Failed:
      return fail(host_key_error("无法读取 known_hosts"));
  }
  // A collection holding just the new entry, used to have libssh2 format one line; the user's
  // existing entries are not loaded into it.
  SessionPtr s = bare_session();
  KnownHostsPtr fresh(s ? libssh2_knownhost_init(s.get()) : nullptr);
  if (!fresh) return fail(host_key_error("无法记录主机密钥"));
  // Hashed like the entries the Debian ssh client writes, so the file does not list the hosts.
  unsigned char salt[20];
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // The hash is an HMAC-SHA1 of the whole name, keyed with the salt, so "[host]:2222" and "host"
  // give unrelated entries. libssh2 takes both salt and hash as base64.
  if (RAND_bytes(salt, sizeof salt) != 1 ||
      !HMAC(EVP_sha1(), salt, sizeof salt, reinterpret_cast<const unsigned char*>(name.data()),
            name.size(), digest, &digest_len))
    return fail(host_key_error("无法记录主机密钥"));
  const std::string salt64 =
      encode_base64(std::string_view(reinterpret_cast<const char*>(salt), sizeof salt));
  const std::string hash64 =
      encode_base64(std::string_view(reinterpret_cast<const char*>(digest), digest_len));
  libssh2_knownhost* entry = nullptr;
  char line[16384];
  std::size_t len = 0;
  if (libssh2_knownhost_addc(
          fresh.get(), hash64.c_str(), salt64.c_str(), blob.data(), blob.size(), nullptr, 0,
          LIBSSH2_KNOWNHOST_TYPE_SHA1 | LIBSSH2_KNOWNHOST_KEYENC_RAW | type_bits, &entry) != 0 ||
      libssh2_knownhost_writeline(fresh.get(), entry, line, sizeof line, &len,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
    return fail(host_key_error("无法记录主机密钥"));

  // Appended rather than rewritten: the file belongs to the user's ssh client as well, and may
  // hold lines libssh2 cannot read.
  const std::string existing = read_text(files.user);
  const std::string dir = path_text(fs_path(files.user).parent_path());
  // The result is not checked here: if the directory is still missing, the open below fails and
  // reports it.
  if (!dir.empty()) make_local_dir(dir, 0700);
  UniqueFd fd(open_local_file(files.user, O_WRONLY | O_APPEND | O_CREAT, 0644));
  if (!fd) return fail(host_key_error("无法写入 known_hosts：" + os_error_text(errno)));
  // If the file's last line has no line end, one is written first, or the new entry would be glued
  // onto that line.
  std::string text =
      (!existing.empty() && existing.back() != '\n' ? "\n" : "") + std::string(line, len);
  if (text.back() != '\n') text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, so the loop cannot spin without progress.
    if (n <= 0) return fail(host_key_error("无法写入 known_hosts：" + os_error_text(errno)));
    done += static_cast<std::size_t>(n);
  }
  // Closed explicitly because some file systems report a failed write only at close; the
  // destructor could not pass that on.
  if (fd.close() != 0) return fail(host_key_error("无法写入 known_hosts：" + os_error_text(errno)));
  return {};
}

AppResult<void> forget_host_key(const KnownHostsFiles& given, const std::string& name,
                                const std::string& file, std::size_t line) {
  const KnownHostsFiles files = resolve_known_hosts_files(given);
  // Compares the paths as text after normalising, so "a/./b" equals "a/b", but symbolic links are
  // not followed.
  auto same = [](const std::string& a, const std::string& b) {
    return fs_path(a).lexically_normal() == fs_path(b).lexically_normal();
  };
  // Tested before the user's file, so a path configured as both is refused.
  if (same(file, files.system)) return fail(host_key_error("系统级 known_hosts 无法在此修改"));
  if (!same(file, files.user)) return fail(host_key_error("只能修改用户自己的 known_hosts"));
  const std::string text = read_text(files.user);
  // The file's lines with their own line ends, so that nothing else of it changes.
  std::vector<std::string_view> raw;
  // "a\nb" splits into "a\n" and "b". The views point into text, which must stay alive and
  // unchanged until rest is built.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    raw.emplace_back(text.data() + at, next - at);
    at = next;
  }
  auto gone = [&] {
    return host_key_error("known_hosts 第 " + std::to_string(line) + " 行已不是 " + name +
                          " 的记录，请重新连接");
  };
  // Zero is refused first, since line - 1 would wrap around.
  if (line == 0 || line > raw.size()) return fail(gone());
  std::string target(raw[line - 1]);
  while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.pop_back();
  auto key = key_of_line(target);
  SessionPtr s = bare_session();
  // The line is checked against its own key, so the key is sure to agree and the result depends on
  // the name, hashed or plain. This catches a file edited since the line number was shown, when
  // the number may now point at another host.
  if (!key || !s ||
      check_known_host(s.get(), target, name, key->data(), key->size(), hostkey_type_of(*key)) !=
          KnownHostCheck::Match)
    return fail(gone());
  std::string rest;
  rest.reserve(text.size());
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (i != line - 1) rest.append(raw[i]);
  auto written = store::write_private_file(fs_path(files.user), rest);
  if (!written) return fail(host_key_error("无法写入 known_hosts：" + written.error().display()));
  return {};
}

}  // namespace quon
