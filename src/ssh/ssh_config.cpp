/*
 * Answers two kinds of question about the user's OpenSSH setup. Host names are listed by reading
 * the config text here: each line is split, Include patterns are expanded and followed
 * recursively, and the names on Host lines are collected. What one destination means is left to
 * the client: its name is checked, `ssh -G` is run, and the printed lines are read into a
 * ResolvedHost. The ProxyJump text found that way can then be split into hops by
 * parse_proxy_jump(), which applies the same name check to each host and user.
 */
#include "ssh/ssh_config.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

#include "ssh/ssh_program.h"
#include "ssh/tcp_socket.h"
#include "sys/local_files.h"

namespace quon {
namespace {

// Ten seconds; resolve_destination() blocks its caller for the run, so the wait needs a bound.
constexpr int kResolveTimeoutMs = 10000;
// The client's own limit on nested Include lines.
constexpr int kMaxIncludeDepth = 16;
// 1 MiB. A larger file reads as empty, which also bounds the buffer read_config() allocates.
constexpr std::size_t kMaxConfigFile = 1 << 20;

// unique_ptr calls its deleter only for a non-null pointer, so a failed open never reaches
// fclose().
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// ASCII letters only and independent of the locale, so the bytes of UTF-8 names pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string home_dir_config_folder() {
  return path_text(fs_path(user_home_folder()) / ".ssh");
}

// A missing or unreadable file reads as empty, as the client passes over a missing Include.
std::string read_config(const std::string& path) {
  auto st = stat_local_file(path);
  // Checked before the open, because opening something like a FIFO could block.
  if (!st || !st->regular || st->size > kMaxConfigFile) return {};
  std::unique_ptr<std::FILE, FileClose> f(open_local_stream(path, "rb"));
  if (!f) return {};
  std::string text(static_cast<std::size_t>(st->size), '\0');
  // Cut to what was really read, in case the file shrank after its size was taken.
  text.resize(std::fread(text.data(), 1, text.size(), f.get()));
  return text;
}

// One config line as the client splits it: the keyword (before white space or "="), then the
// arguments, double quotes holding white space together, a "#" that starts an argument ending
// the line.
std::vector<std::string> split_line(std::string_view line) {
  // For example, `Host = "my box" b # x` gives `Host`, `my box` and `b`. An empty or comment line
  // gives no words at all, so callers must test for that before reading the first.
  std::vector<std::string> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || line[i] == '#') return out;
  std::size_t k = i;
  while (k < line.size() && !blank(line[k]) && line[k] != '=') ++k;
  out.emplace_back(line.substr(i, k - i));
  i = k;
  while (i < line.size() && blank(line[i])) ++i;
  // Just one "=" is taken as the separator; a later one belongs to the argument.
  if (i < line.size() && line[i] == '=') ++i;
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') break;
    std::string arg;
    if (line[i] == '"') {
      const std::size_t end = line.find('"', i + 1);
      // The words gathered before the unclosed quote are still returned.
      if (end == std::string_view::npos) break;  // the client refuses the line
      arg = std::string(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      while (i < line.size() && !blank(line[i])) arg += line[i++];
    }
    out.push_back(std::move(arg));
  }
  return out;
}

bool has_wildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

// The files an Include pattern names, sorted as glob(3) sorts them; wildcards may stand in any
// part of the path.
void expand_pattern(const std::filesystem::path& base, std::vector<std::string> parts,
                    std::size_t at, std::vector<std::string>& out) {
  // Every part of the pattern has been consumed, so `base` is a full candidate path. Directories
  // and names that do not exist are dropped here, which is why the literal parts below need no
  // check of their own.
  if (at == parts.size()) {
    auto st = stat_local_file(path_text(base));
    if (st && st->regular) out.push_back(path_text(base));
    return;
  }
  const std::string& part = parts[at];
  // A literal part is appended without listing its folder, so a folder that may be entered but not
  // listed still works.
  if (!has_wildcard(part)) {
    expand_pattern(base / fs_path(part), parts, at + 1, out);
    return;
  }
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: it simply adds no
  // names, and an error midway ends the listing with the names found so far.
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    // As glob(3): a leading dot is matched only by a pattern that starts with one.
    if (name[0] == '.' && part[0] != '.') continue;
    if (wildcard_match(part, name)) names.push_back(name);
  }
  // Directory iteration has no defined order; sorting fixes the order in which included files are
  // read, and so the order of the aliases.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) expand_pattern(base / fs_path(n), parts, at + 1, out);
}

std::vector<std::string> include_files(const std::string& pattern) {
  std::string p = pattern;
  // substr(1) drops the tilde and keeps the slash after it, if there is one.
  if (p == "~" || p.starts_with("~/")) p = user_home_folder() + p.substr(1);
  std::filesystem::path path = fs_path(p);
  // Relative names are in ~/.ssh for a user's config, which is the only kind read here.
  if (path.is_relative()) path = fs_path(home_dir_config_folder()) / path;
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(path_text(part));
  std::vector<std::string> out;
  expand_pattern(path.root_path(), std::move(parts), 0, out);
  return out;
}

// `unconditional`: the lines read so far apply to every host (an Include inside a Host or Match
// block is read only for the hosts that block matches, so its names are not hosts of their own).
void collect_aliases(const std::string& file, int depth, bool unconditional,
                     std::vector<std::string>& out) {
  // The first file has depth 0. This limit is also what ends the recursion when a file includes
  // itself.
  if (depth > kMaxIncludeDepth) return;
  std::istringstream in(read_config(file));
  for (std::string line; std::getline(in, line);) {
    const auto words = split_line(line);
    if (words.empty()) continue;
    const std::string keyword = lower(words[0]);
    if (keyword == "include") {
      if (!unconditional) continue;
      // Included files are read at this very point, which keeps the aliases in reading order.
      // `unconditional` is passed by value, so a Host block opened in an included file does not
      // change the state of the including one.
      for (std::size_t i = 1; i < words.size(); ++i)
        for (const auto& f : include_files(words[i])) collect_aliases(f, depth + 1, true, out);
    } else if (keyword == "match") {
      unconditional = words.size() == 2 && lower(words[1]) == "all";
    } else if (keyword == "host") {
      // Each Host line starts a new block, so the flag is set afresh whatever came before. `Host
      // *` keeps it true; `Host * !db` has three words and makes it false.
      unconditional = words.size() == 2 && words[1] == "*";
      for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& name = words[i];
        // unsafe_config_name() must come first: it rejects an empty name, such as a quoted `""`,
        // before name[0] is read.
        if (unsafe_config_name(name) || has_wildcard(name) || name[0] == '!') continue;
        // Compared without case, as the client does; the spelling seen first is the one kept.
        const bool seen = std::any_of(
            out.begin(), out.end(), [&](const std::string& o) { return lower(o) == lower(name); });
        if (!seen) out.push_back(name);
      }
    }
  }
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  // `65536` and `0` are refused, `22` passes.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// An IdentityFile value as the client expands it; nullopt for a token we do not expand (the
// file is then not offered, rather than guessed).
std::optional<std::string> expand_identity(const std::string& value, const ResolvedHost& h,
                                           const std::string& original) {
  std::string v = value;
  if (v == "~" || v.starts_with("~/")) v = user_home_folder() + v.substr(1);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // A lone "%" at the end of the value names no token.
    if (++i == v.size()) return std::nullopt;
    switch (v[i]) {
      case '%':
        out += '%';
        break;
      case 'd':
        out += user_home_folder();
        break;
      case 'h':
        out += h.hostName;
        break;
      case 'p':
        out += std::to_string(h.port);
        break;
      case 'r':
        out += h.user;
        break;
      case 'n':
        // %n is the name as it was asked for, while %h above is the host name the client resolved
        // it to.
        out += original;
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string user_ssh_config_path() {
  return path_text(fs_path(home_dir_config_folder()) / "config");
}

std::vector<std::string> config_host_aliases(const std::string& config_file) {
  std::vector<std::string> out;
  collect_aliases(config_file.empty() ? user_ssh_config_path() : config_file, 0, true, out);
  return out;
}

bool config_has_alias(const std::string& config_file, const std::string& alias) {
  const auto all = config_host_aliases(config_file);
  return std::any_of(all.begin(), all.end(),
                     [&](const std::string& a) { return lower(a) == lower(alias); });
}

AppError alias_unknown(const std::string& alias) {
  return AppError::coded("CONFIG_ALIAS_UNKNOWN", "~/.ssh/config 中没有名为 " + alias + " 的主机");
}

std::optional<std::string> unsafe_config_name(std::string_view name) {
  if (name.empty()) return "名称为空";
  if (name[0] == '-') return "名称不能以 - 开头";
  // Read as unsigned so that the bytes of non-ASCII names, negative where char is signed, are not
  // taken for control characters.
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f) return "名称中不能有空白或控制字符";
    if (c == '@') return "名称中不能有 @";
  }
  return std::nullopt;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  // Iterative, with one point to go back to: linear enough for host names and file names.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  // Each star first matches nothing. On a mismatch the latest star takes one more character and
  // matching resumes after it. With `a*c` and `abcbc`, the star first takes `b`, the `c` after it
  // matches, but the pattern ends too early; the star then grows to `bcb` and the last `c`
  // completes the match.
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up, so whatever is left of the pattern may only have been stars.
  return p == pattern.size();
}

AppResult<ResolvedHost> resolve_destination(const std::string& config_file, const std::string& host,
                                            const std::string& user,
                                            std::optional<std::uint16_t> port) {
  if (auto why = unsafe_config_name(host))
    return fail(AppError::ssh("主机名 " + host + " 无效：" + *why));
  if (!user.empty()) {
    if (auto why = unsafe_config_name(user))
      return fail(AppError::ssh("用户名 " + user + " 无效：" + *why));
  }
  // Host and user were checked above, before either goes into the argument list. The host comes
  // last, after "--", which ends the options.
  std::vector<std::string> args{"-G"};
  if (!config_file.empty()) args.insert(args.end(), {"-F", config_file});
  if (!user.empty()) args.insert(args.end(), {"-l", user});
  if (port) args.insert(args.end(), {"-p", std::to_string(*port)});
  args.insert(args.end(), {"--", host});
  auto printed = run_ssh_client(args, kResolveTimeoutMs);
  if (!printed) return fail(std::move(printed.error()));

  ResolvedHost h;
  std::vector<std::string> identities;
  std::istringstream in(*printed);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Split at the first space only, so a value such as a path may hold spaces itself. Lines
    // without a value are passed over.
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string key = line.substr(0, sp);
    const std::string value = line.substr(sp + 1);
    if (key == "hostname") {
      h.hostName = value;
    } else if (key == "port") {
      // A port that does not parse leaves the default of 22.
      if (auto p = parse_port(value)) h.port = *p;
    } else if (key == "user") {
      h.user = value;
    } else if (key == "identityfile") {
      // Kept unexpanded for now: %h, %p and %r need the host name, port and user, whose lines may
      // come later in the output.
      identities.push_back(value);
    } else if (key == "proxyjump") {
      if (lower(value) != "none") h.proxyJump = value;
    } else if (key == "hostkeyalias") {
      if (lower(value) != "none") h.hostKeyAlias = value;
    } else if ((key == "identitiesonly" && lower(value) == "yes") ||
               (key == "identityagent" && lower(value) == "none")) {
      // Either setting is enough, and no other line turns the flag back off.
      h.agentOff = true;
    }
  }
  // Without a host name there is nothing to connect to, so this output counts as a failure even
  // though the client ran.
  if (h.hostName.empty())
    return fail(AppError::ssh(std::string(kSshClient) + " -G 没有给出 " + host + " 的主机名"));
  for (const auto& id : identities) {
    auto path = expand_identity(id, h, host);
    // An identity with an unknown token is skipped without failing the whole resolve; missing
    // files and repeats are dropped below, with the client's order kept.
    if (!path) continue;
    auto st = stat_local_file(*path);
    if (st && st->regular &&
        std::find(h.identityFiles.begin(), h.identityFiles.end(), *path) == h.identityFiles.end())
      h.identityFiles.push_back(*path);
  }
  return h;
}

// For example, `bob@h1:2222,h2` gives a hop with user `bob`, host `h1` and port 2222, then `h2`
// with neither user nor port. One bad part fails the whole value, so a route is never returned
// with a hop left out.
AppResult<std::vector<ProxyHop>> parse_proxy_jump(std::string_view value) {
  std::vector<ProxyHop> hops;
  auto bad = [&] { return AppError::ssh("无法识别的 ProxyJump：" + std::string(value)); };
  std::size_t at = 0;
  while (at <= value.size()) {
    const std::size_t comma = value.find(',', at);
    std::string_view part =
        value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    // After the last part `at` is set past the end, which stops the loop. A trailing comma leaves
    // it exactly at the end instead, so one more, empty part is read and refused for its empty
    // host.
    at = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    if (part.starts_with("ssh://")) {
      part.remove_prefix(6);
      if (part.ends_with("/")) part.remove_suffix(1);
    }
    ProxyHop hop;
    // The last "@" separates user from host. An earlier one stays in the user, where the name
    // check below refuses it.
    if (const std::size_t u = part.rfind('@'); u != std::string_view::npos) {
      hop.user = std::string(part.substr(0, u));
      part.remove_prefix(u + 1);
    }
    std::string_view host = part;
    std::string_view port;
    // Brackets let an IPv6 address carry a port: `[::1]:2200` gives host `::1` and port 2200.
    // After the closing bracket only a colon or the end is accepted.
    if (part.starts_with("[")) {
      const std::size_t close = part.find(']');
      if (close == std::string_view::npos) return fail(bad());
      host = part.substr(1, close - 1);
      std::string_view rest = part.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') return fail(bad());
        port = rest.substr(1);
      }
    } else if (const std::size_t colon = part.find(':');
               colon != std::string_view::npos &&
               part.find(':', colon + 1) == std::string_view::npos) {
      // Reached only with exactly one colon. A bare IPv6 address such as `::1` has more, so it
      // stays whole as the host, without a port.
      host = part.substr(0, colon);
      port = part.substr(colon + 1);
    }
    hop.host = std::string(host);
    if (unsafe_config_name(hop.host) || (!hop.user.empty() && unsafe_config_name(hop.user)))
      return fail(bad());
    // An empty port, as in `h1:`, counts as none given; one that is present must be valid.
    if (!port.empty()) {
      hop.port = parse_port(port);
      if (!hop.port) return fail(bad());
    }
    hops.push_back(std::move(hop));
  }
  return hops;
}

}  // namespace quon
