/*
 * Decides what becomes of a request to the local web server from its parsed parts alone, without
 * doing any of the work. A raw target is first split into path and query; admit then normalizes
 * the path, decodes the query, checks Host and picks one of three routes: staging, the WebSocket,
 * or a page file. The checks run in order and the first failure ends in a refusal with a status
 * and a reason. A request that passes yields a Decision whose action carries the checked values,
 * so whoever acts on it need not parse the request again.
 */
#include "shell/browser/browser_policy.h"

#include <cctype>
#include <utility>

#include "shell/browser/page_auth.h"

namespace quon::browser {

namespace {

// Returns -1 for anything but a hex digit. The decoders below use the result unchecked, so
// escapes_well_formed must have passed on the same text first.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether every '%' is followed by two hex digits. libsoup refuses any other request itself.
bool escapes_well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The second digit sits at i + 2, so that index must exist: "%41" passes with size 3, while
    // "%4" fails because 2 >= 2.
    if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// RFC 3986's remove_dot_segments, for a path that begins with "/".
std::string without_dot_segments(std::string_view in) {
  std::string out;
  auto drop_last_segment = [&out] {
    // With nothing written yet there is no slash and the erase does nothing, so a ".." above the
    // root stays at the root.
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.substr(0, 3) == "/./") {
      // Two characters go, not three: the slash that stays begins the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../") {
      // For "/a/../b", out holds "/a" when "/../b" is reached; "/b" remains to be read, "/a" is
      // dropped, and the result is "/b".
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else {
      // Searching from 1 skips the segment's own leading slash, so at least one character moves
      // each round and the loop ends. Empty segments survive: "//a" stays "//a".
      const std::size_t next = in.find('/', 1);
      const std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// The path as libsoup hands it to its handlers (and so as Linux served it before this policy
// was shared): escaped unreserved characters decoded, dot segments removed.
std::optional<std::string> normal_path(std::string_view raw) {
  // The escape check must come before the loop, which reads two characters past each '%' without a
  // bounds test.
  if (raw.empty() || raw.front() != '/' || !escapes_well_formed(raw)) return std::nullopt;
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      const char c = static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      // "%7E" is 7 * 16 + 14 = 126, a '~', and is decoded. "%2F" is a slash and stays escaped, so
      // it can't split a segment in two.
      if (unreserved(c)) {
        decoded += c;
      } else {
        decoded.append(raw.substr(i, 3));
      }
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  // Runs after decoding so that "%2e%2e" counts as "..".
  return without_dot_segments(decoded);
}

// Needs input that passed escapes_well_formed. It decodes once and may produce any byte, control
// characters included, so values have to be checked after decoding, not before.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

char ascii_lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool same_without_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Whether a comma-separated header value holds `token`, compared without case.
bool has_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // In "keep-alive, Upgrade" the second item is " Upgrade", which matches "upgrade" once
    // trimmed. Without a comma, substr takes all that is left.
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (same_without_case(item, token)) return true;
  }
  return false;
}

bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered without an early exit, so the loop does not stop at the first wrong
  // byte and show by its duration how much of a guess was right.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A name Windows would read as something else: a device (CON, NUL, COM1, also with an
// extension), a name it would trim (trailing dot or space), or one holding a drive or stream
// colon or a wildcard.
bool plain_windows_name(std::string_view part) {
  // part must not be empty, since back() would be undefined; safe_relative_path refuses empty
  // parts before calling this.
  if (part.back() == '.' || part.back() == ' ') return false;
  if (part.find_first_of(":*?\"<>|") != std::string_view::npos) return false;
  // The stem ends at the first dot, not the last: "nul.tar.gz" gives "NUL", and "con .txt" gives
  // "CON" once the space is dropped.
  std::string stem(part.substr(0, part.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == device) return false;
  }
  // "com1.log" is refused, while "COM10" has five characters and passes.
  return !(stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '0' && stem[3] <= '9');
}

bool our_host(std::string_view host, const PolicyConfig& c) {
  const std::string port = std::to_string(c.port);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

// Browsers send an Origin with every WebSocket upgrade and with a page's POST and DELETE, so a
// foreign page is refused here; scripts that drive the wire protocol send none and are admitted
// by the credential alone.
bool origin_allowed(std::optional<std::string_view> origin, const PolicyConfig& c) {
  if (!origin) return true;
  const std::string port = std::to_string(c.port);
  return *origin == "http://127.0.0.1:" + port || *origin == "http://localhost:" + port;
}

// The credential from the query (a WebSocket cannot send headers) or the X-Quon-Token header;
// never a cookie: a browser sends a 127.0.0.1 cookie to every port of 127.0.0.1, so any local
// web server the user visits would receive it.
bool credential_given(const RequestView& r,
                      const std::map<std::string, std::string, std::less<>>& query,
                      const PolicyConfig& c) {
  // A token in the query decides alone: if it is wrong, a valid header does not make up for it.
  if (auto it = query.find("token"); it != query.end()) return credential_accepted(it->second, c);
  return r.token_header && credential_accepted(*r.token_header, c);
}

Decision refuse(int status, std::string reason) {
  return Decision{status, Refuse{}, std::move(reason)};
}

template <class Map>
const std::string* param(const Map& query, std::string_view name) {
  // The pointer leads into the map, so it is good only while the map lives; null means the name
  // was absent, which differs from an empty value.
  auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

Decision admit_staging(const RequestView& r,
                       const std::map<std::string, std::string, std::less<>>& query,
                       const PolicyConfig& c) {
  if (!origin_allowed(r.origin, c)) return refuse(403, "foreign Origin");
  if (!credential_given(r, query, c)) return refuse(401, "no valid token");
  const bool is_delete = r.method == "DELETE";
  if (r.method != "POST" && !is_delete) return refuse(405, "staging takes POST or DELETE");
  const std::string* batch = param(query, "batch");
  if (!batch || !safe_batch_name(*batch)) return refuse(400, "no safe batch name");
  // An empty std::function throws when called, so this must precede the stage_room call below. It
  // also turns away a DELETE.
  if (!c.stage_room) return refuse(400, "no staging area");
  if (is_delete) {
    if (announces_body(r)) return refuse(413, "DELETE takes no body");
    return Decision{204, Unstage{*batch}, "batch removed"};
  }
  // Without a size announced up front there is nothing to hold against the room left. A length of
  // 0 is a size and passes.
  if (r.chunked || !r.content_length) return refuse(411, "size not announced");
  if (*r.content_length > c.stage_room()) return refuse(413, "larger than staging takes now");
  const std::string* rel = param(query, "path");
  if (!rel || !safe_relative_path(*rel, c.names)) return refuse(400, "no safe relative path");
  return Decision{200, Stage{*batch, *rel, *r.content_length}, "file staged"};
}

}  // namespace

Target split_target(std::string_view target) {
  target = target.substr(0, target.find('#'));
  // The absolute form a proxy would be sent: its scheme and authority say nothing Host does not.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (same_without_case(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const std::size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (!target.empty() && target.front() == '?') return {"/", target.substr(1)};
      break;
    }
  }
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

PolicyConfig make_policy_config(std::uint16_t port, std::string token,
                                std::function<std::uint64_t()> stage_room) {
  PolicyConfig c;
  c.port = port;
  // The key is derived before the next line moves the token away.
  c.request_key = page_request_key(token);
  c.token = std::move(token);
  c.stage_room = std::move(stage_room);
  return c;
}

bool announces_body(const RequestView& r) {
  return r.chunked || r.content_length.value_or(0) > 0;
}

bool credential_accepted(std::string_view given, const PolicyConfig& c) {
  // Without this, an empty credential would equal an empty token.
  if (c.token.empty()) return false;
  // Both compared, whichever matches: the time says nothing of which it was.
  const bool is_token = same_bytes(given, c.token);
  const bool is_key = same_bytes(given, c.request_key);
  return is_token | is_key;
}

bool safe_batch_name(std::string_view b) {
  if (b.empty() || b.size() > 64) return false;
  for (char c : b) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return true;
}

bool safe_relative_path(std::string_view rel, FileNames names) {
  if (rel.empty() || rel.front() == '/' || rel.size() > 4096) return false;
  std::size_t start = 0;
  // The bound includes size() so that a trailing slash is caught: after "a/" one more round sees
  // an empty part and refuses it.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part) {
      // A backslash separates on Windows, and on a Windows server the file is uploaded to.
      if (c < 0x20 || c == '\\') return false;
    }
    if (names == FileNames::kWindows && !plain_windows_name(part)) return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::map<std::string, std::string, std::less<>>> query_params(
    std::string_view query) {
  if (!escapes_well_formed(query)) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its name or
    // value.
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // A repeated name keeps its last value: "batch=a&batch=b" gives "b".
    out[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
  }
  return out;
}

std::vector<Header> asset_headers(std::string_view asset_path) {
  return {
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Cache-Control", asset_path == "/index.html" ? "no-store" : "max-age=31536000, immutable"},
  };
}

Decision admit(const RequestView& r, const PolicyConfig& c) {
  const auto path = normal_path(r.path);
  if (!path) return refuse(400, "malformed path");
  const auto query = query_params(r.query);
  if (!query) return refuse(400, "malformed query");
  if (!r.host) return refuse(400, "no Host");
  if (!our_host(*r.host, c)) return refuse(403, "Host is not this server's address");
  // Has to come before the two checks below, which would refuse its POST, DELETE and body.
  if (*path == "/stage") return admit_staging(r, *query, c);
  if (r.method != "GET" && r.method != "HEAD") return refuse(405, "only GET and HEAD here");
  if (announces_body(r)) return refuse(413, "no body here");
  if (*path == "/ipc") {
    if (!origin_allowed(r.origin, c)) return refuse(403, "foreign Origin");
    if (!credential_given(r, *query, c)) return refuse(401, "no valid token");
    const std::string* nonce = param(*query, "nonce");
    if (nonce && !valid_nonce(*nonce)) return refuse(400, "malformed nonce");
    // HEAD got past the method check above but can't open a WebSocket, so GET is required here.
    if (r.method != "GET" || !has_token(r.upgrade, "websocket") ||
        !has_token(r.connection, "upgrade")) {
      return refuse(400, "not a WebSocket upgrade");
    }
    const std::string* page = param(*query, "page");
    return Decision{101,
                    Ipc{page ? *page : std::string(),
                        nonce ? std::optional<std::string>(*nonce) : std::nullopt},
                    "page connected"};
  }
  // Page files need neither credential nor Origin, only the right Host.
  std::string asset_path = *path == "/" ? "/index.html" : *path;
  auto file = find_embedded_asset(asset_path);
  if (!file) return refuse(404, "no such file");
  return Decision{200, Asset{std::move(asset_path), *file}, "page file"};
}

}  // namespace quon::browser
