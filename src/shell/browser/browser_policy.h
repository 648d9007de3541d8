#pragma once
// What browser mode lets through, once for both of its servers (libsoup on Linux, Boost.Beast on
// Windows). Each server only turns its own request into a RequestView, asks admit() and acts on
// the Decision: serves the asset, upgrades the WebSocket, stages the file or refuses with the
// status. Nothing here reads a socket or a disk, so one table of requests tests it, and the same
// table is sent to both servers.
//
// The rules, in the order they are applied (the first that fails answers):
//   1. A target with a broken %-escape, or not beginning with "/", is malformed (400). The path
//      is then read as libsoup reads it: escaped unreserved characters decoded, dot segments
//      removed. A repeated query parameter keeps its last value.
//   2. `Host` must be present (400) and be 127.0.0.1:PORT or localhost:PORT exactly (403): a
//      name that resolves to us but is not ours is DNS rebinding.
//   3. /stage: an Origin, when there is one, must be ours (403); the launch token or the page's
//      request key, from `token` in the query or else the X-Quon-Token header (401); POST or
//      DELETE (405); a safe batch name (400). DELETE takes no body (413). POST needs its size
//      announced by Content-Length (411), within what staging takes now (413), and a safe
//      relative path (400).
//   4. Every other path: GET or HEAD (405), and no body (413).
//   5. /ipc: Origin and credential as for staging (403, 401), a `nonce` if any that is one
//      (400), and a WebSocket upgrade (400).
//   6. Anything else is one of the page's files (404 when there is none): they hold no secret
//      (the token reaches the page only in the address the user opens), so they are served
//      without it, and a reload of a tab whose address no longer shows the token still loads.
//
// No request is read past its headers before it is admitted: every refusal comes before a body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/embedded_assets.h"

namespace quon::browser {

// A request as far as its headers, in the form either server can give. Header values are as
// sent; a header sent more than once is given as its values joined by ", " (so it matches no
// single expected value).
struct RequestView {
  std::string_view method;
  // The target's path, before any '?'.
  std::string_view path;
  // What follows the '?', still %-escaped; empty when there is none.
  std::string_view query;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> token_header;  // X-Quon-Token
  std::optional<std::uint64_t> content_length;
  // Any Transfer-Encoding: a body whose length is not announced.
  bool chunked = false;
  std::optional<std::string_view> upgrade;
  std::optional<std::string_view> connection;
};

// The target's path and query (what follows the first '?', without any fragment).
struct Target {
  std::string_view path;
  std::string_view query;
};
Target split_target(std::string_view target);

// Which names a dropped file's path may hold besides the plain ones both systems take.
enum class FileNames {
  kPosix,
  // Also no device names (CON, NUL, COM1, also with an extension), no name Windows would trim
  // (trailing dot or space), no drive or stream colon and no wildcard.
  kWindows,
};
#ifdef _WIN32
inline constexpr FileNames kHostFileNames = FileNames::kWindows;
#else
inline constexpr FileNames kHostFileNames = FileNames::kPosix;
#endif

struct PolicyConfig {
  std::uint16_t port = 0;
  // The launch token and what the page sends in its place (page_request_key).
  std::string token;
  std::string request_key;
  // The largest file staging takes now (StageArea::max_file_bytes); unset: nothing is staged.
  // Asked only for a staging request that got as far as its size.
  std::function<std::uint64_t()> stage_room;
  FileNames names = kHostFileNames;
};

// The config of a launch: its port and token, the request key derived from the token.
PolicyConfig make_policy_config(std::uint16_t port, std::string token,
                                std::function<std::uint64_t()> stage_room);

// One of the page's files, by the path it is found at ("/" is "/index.html").
struct Asset {
  std::string path;
  EmbeddedAsset file;
};
// The page's WebSocket. `page`: the id the page gave, empty for none; `nonce`: the one whose
// proof the backend's first frame carries, if the page sent one.
struct Ipc {
  std::string page;
  std::optional<std::string> nonce;
};
// One dropped file to write at `relative` (a "/"-separated safe path) in folder `batch`.
struct Stage {
  std::string batch;
  std::string relative;
  std::uint64_t size = 0;
};
// The removal of a batch folder and all it holds.
struct Unstage {
  std::string batch;
};
struct Refuse {};
using Route = std::variant<Refuse, Asset, Ipc, Stage, Unstage>;

struct Decision {
  // What the server answers when it acts on the route: 200, 101 (Ipc), 204 (Unstage), or the
  // refusal's status.
  int status = 0;
  Route route;
  // Why, in a few words, for a test's message or a debug line; never sent.
  std::string reason;

  bool refused() const { return std::holds_alternative<Refuse>(route); }
};

Decision admit(const RequestView& request, const PolicyConfig& config);

// Whether the request announces a body (a non-zero Content-Length or a Transfer-Encoding). A
// refused one is answered without reading it.
bool announces_body(const RequestView& request);

// The launch token itself (the printed address, and scripts that drive the wire protocol) or
// the page's request key. Constant time in what is compared.
bool credential_accepted(std::string_view given, const PolicyConfig& config);

// A staging batch: 1 to 64 letters, digits and '-'.
bool safe_batch_name(std::string_view batch);
// A dropped file's path below its batch folder, "/" between its parts: each part a plain name
// (nothing that climbs out, names a folder by "." or reaches through a separator of the other
// system or a control character), at most 4096 bytes in all.
bool safe_relative_path(std::string_view relative, FileNames names);

// The query's parameters, %-decoded ('+' is a space); a parameter without '=' is skipped and a
// repeated one keeps its last value. None for a broken %-escape.
std::optional<std::map<std::string, std::string, std::less<>>> query_params(std::string_view query);

struct Header {
  std::string_view name;
  std::string_view value;
};
// What goes with every file of the page besides its Content-Type: never a Referer (the token is
// in the page's address), no sniffing, no framing; the page itself is never cached, its hashed
// files forever.
std::vector<Header> asset_headers(std::string_view asset_path);

// What both servers hold to for a page's connection.
//
// A WebSocket frame from the page larger than this closes it: pasted text and staged files can
// be large, and both libraries' defaults are far below.
inline constexpr std::size_t kMaxFrameBytes = 64u << 20;
// What one page connection may have waiting before terminal output stops for it, and what lets
// it go on again. Far above what a page that reads its socket leaves waiting (its output in
// flight is bounded by its account), so only a page that stopped reading meets it.
inline constexpr std::uint64_t kBacklogHigh = 8u << 20;
inline constexpr std::uint64_t kBacklogLow = 2u << 20;
// More than this waiting when another frame is handed over closes the connection: the page let
// the answers of its own calls pile up unread (output alone stops at kBacklogHigh).
inline constexpr std::uint64_t kBacklogLimit = 64u << 20;
// A request refused before its body: after the answer our side is shut, and what the client
// still sends is read and dropped up to this bound and time before the socket closes (closing
// with unread data resets the connection, and the client could lose the answer).
inline constexpr std::size_t kDrainLimit = 4u << 20;
inline constexpr std::chrono::seconds kDrainTime{5};

}  // namespace quon::browser
