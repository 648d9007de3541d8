/*
 * Tells whether a local private key file is usable and whether it needs a passphrase, without
 * decrypting anything. inspect_key_file bounds and reads the file, then tries one PEM label after
 * another through armoured_body. Each body must decode as base64, and only the OpenSSH form is
 * looked at further, inside the decoded blob. File trouble and content trouble end in two separate
 * error codes.
 */
#include "ssh/key_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "ssh/host_keys.h"
#include "sys/local_files.h"

namespace quon {
namespace {

// Far larger than any key; a bigger file is not one.
constexpr std::size_t kMaxKeyFile = 1 << 20;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

AppError unreadable() {
  return AppError::coded("KEY_FILE_UNREADABLE", "私钥文件不存在或无法读取");
}
AppError invalid() {
  return AppError::coded("KEY_FILE_INVALID", "不是可用的私钥文件");
}

// The base64 body between a PEM armour's BEGIN and END lines, header lines ("Proc-Type: ...")
// left out; nullopt when the armour is not there.
std::optional<std::string> armoured_body(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const std::size_t b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  // Searching from b means an END line that comes before the BEGIN line does not count.
  const std::size_t e = text.find(end, b);
  if (e == std::string_view::npos) return std::nullopt;
  std::string body;
  std::string_view inner = text.substr(b + begin.size(), e - b - begin.size());
  while (!inner.empty()) {
    std::size_t nl = inner.find('\n');
    std::string_view line = inner.substr(0, nl);
    inner = nl == std::string_view::npos ? std::string_view() : inner.substr(nl + 1);
    // No base64 character is a colon, so one is enough to mark a header line.
    if (line.find(':') != std::string_view::npos) continue;
    for (char c : line)
      if (c != '\r' && c != ' ' && c != '\t') body += c;
  }
  return body;
}

// An OpenSSH key starts "openssh-key-v1\0", then its cipher's name: "none" when unencrypted.
std::optional<bool> openssh_key_encrypted(std::string_view blob) {
  // The explicit length 15 keeps the trailing NUL, which a plain literal conversion would drop.
  static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (blob.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  // The cipher name is read with the host-key type reader, and an empty result counts as a
  // malformed key.
  std::string cipher = host_key_type_name(blob.substr(kMagic.size()));
  if (cipher.empty()) return std::nullopt;
  return cipher != "none";
}

}  // namespace

AppError agent_missing() {
  return AppError::coded("AGENT_MISSING", "未找到 SSH agent");
}

AppResult<KeyFileFacts> inspect_key_file(const std::string& path) {
  if (path.empty()) return fail(unreadable());
  auto st = stat_local_file(path);
  // Checked before opening, since opening something like a FIFO could block the worker.
  if (!st || !st->regular) return fail(unreadable());
  if (st->size > kMaxKeyFile) return fail(invalid());
  std::unique_ptr<std::FILE, FileClose> f(open_local_stream(path, "rb"));
  if (!f) return fail(unreadable());
  std::string text(static_cast<std::size_t>(st->size), '\0');
  const std::size_t n = std::fread(text.data(), 1, text.size(), f.get());
  if (std::ferror(f.get())) return fail(unreadable());
  // The file may have shrunk since the stat, so the unread zero bytes are cut off.
  text.resize(n);

  if (auto body = armoured_body(text, "OPENSSH PRIVATE KEY")) {
    auto blob = decode_base64(*body);
    // Bad base64 and a blob without a readable cipher name both end as nullopt, hence invalid.
    auto encrypted = blob ? openssh_key_encrypted(*blob) : std::nullopt;
    if (!encrypted) return fail(invalid());
    return KeyFileFacts{*encrypted};
  }
  for (const char* label : {"RSA PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY"}) {
    if (auto body = armoured_body(text, label)) {
      if (!decode_base64(*body)) return fail(invalid());
      // armoured_body drops header lines, so the encryption mark is looked for in the whole text.
      return KeyFileFacts{text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos};
    }
  }
  if (auto body = armoured_body(text, "ENCRYPTED PRIVATE KEY")) {
    if (!decode_base64(*body)) return fail(invalid());
    return KeyFileFacts{true};
  }
  // The label must directly follow "BEGIN ", so "BEGIN RSA PRIVATE KEY" does not match here.
  if (auto body = armoured_body(text, "PRIVATE KEY")) {
    if (!decode_base64(*body)) return fail(invalid());
    return KeyFileFacts{false};
  }
  return fail(invalid());
}

}  // namespace quon
