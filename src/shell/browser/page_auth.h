#pragma once
// How the page and the browser-mode backend show each other that they hold this launch's token,
// without the token itself travelling where a stranger could pick it up.
//
// The page sends the request key (derived from the token) with its WebSocket and its staging
// requests, never the token: a process that has taken the port while the backend is down learns
// only the request key, which answers nothing. On each WebSocket the page also sends a fresh nonce,
// and the backend's first frame carries the proof, an HMAC of that nonce under the token; the page
// sends nothing queued until the proof checks out, so such a process never receives a call.
#include <optional>
#include <string>
#include <string_view>

namespace quon {

// HMAC-SHA256 of `data` under `key`, as 64 lower-case hex digits (OpenSSL).
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// What the page sends in place of the token: HMAC(token, "quon-ssh request key"). Checked with
// the token by browser::credential_accepted.
std::string page_request_key(std::string_view token);

// A nonce the page may send: 32 to 128 lower-case hex digits.
bool valid_nonce(std::string_view nonce);

// The proof for `nonce`: HMAC(token, "quon-ssh backend proof:" + nonce); none for an invalid nonce.
std::optional<std::string> backend_proof(std::string_view token, std::string_view nonce);

// The backend's first frame on a page's WebSocket: {"hello":{"proof":"..."}}.
std::string hello_frame(const std::string& proof);

}  // namespace quon
