#pragma once
// The rows of tests/fixtures/browser_policy_cases.json (its "about" says how a row reads), filled
// in for one launch: as the policy's view of the request, and as the bytes a client sends.
#include <cctype>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "policy_cases_json.h"
#include "shell/browser/browser_policy.h"
#include "shell/browser/page_auth.h"

namespace quon::test {

struct Launch {
  std::uint16_t port = 0;
  std::string token;
};

// Another launch's token, and a nonce of the form the page makes.
inline const std::string kWrongToken(64, '0');
inline const std::string kNonce = "0123456789abcdef0123456789abcdef";

inline std::string fill(std::string s, const Launch& launch) {
  const std::pair<std::string, std::string> names[] = {
      {"{port}", std::to_string(launch.port)},
      {"{other_port}", std::to_string(launch.port + 1)},
      {"{token}", launch.token},
      {"{key}", page_request_key(launch.token)},
      {"{wrong}", kWrongToken},
      {"{wrong_key}", page_request_key(kWrongToken)},
      {"{nonce}", kNonce},
  };
  for (const auto& [name, value] : names) {
    for (std::size_t at = s.find(name); at != std::string::npos; at = s.find(name, at)) {
      s.replace(at, name.size(), value);
      at += value.size();
    }
  }
  static const std::regex repeat(R"(\{(.)\*(\d+)\})");
  std::smatch m;
  while (std::regex_search(s, m, repeat)) {
    s.replace(m.position(0), m.length(0), std::string(std::stoul(m[2].str()), m[1].str()[0]));
  }
  return s;
}

inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct PolicyCase {
  std::string name;
  std::string method;
  std::string target;
  // As sent, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  // refuse, asset, ipc, stage or unstage; `row` holds the route's fields, filled in.
  std::string route;
  Json row;

  // The header's value, or its values joined by ", " when it comes more than once.
  std::optional<std::string> header(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& [n, v] : headers) {
      if (!same_name(n, name)) continue;
      out = out ? *out + ", " + v : v;
    }
    return out;
  }

  // What a server makes of the request: its view points into this and into the case.
  struct Held {
    explicit Held(const PolicyCase& c)
        : host(c.header("Host")),
          origin(c.header("Origin")),
          token(c.header("X-Quon-Token")),
          upgrade(c.header("Upgrade")),
          connection(c.header("Connection")) {
      const auto parts = browser::split_target(c.target);
      view.method = c.method;
      view.path = parts.path;
      view.query = parts.query;
      view.host = host;
      view.origin = origin;
      view.token_header = token;
      view.upgrade = upgrade;
      view.connection = connection;
      if (auto n = c.header("Content-Length")) view.content_length = std::stoull(*n);
      view.chunked = c.header("Transfer-Encoding").has_value();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    std::optional<std::string> host, origin, token, upgrade, connection;
    browser::RequestView view;
  };

  // The body sent: only an admitted file's.
  std::string body() const {
    return route == "stage" ? std::string(row.value("size", std::uint64_t{0}), 'x') : "";
  }

  std::string request_text() const {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    return out + "\r\n" + body();
  }
};

// The rows, with what `names` expects of them.
inline std::vector<PolicyCase> policy_cases(const Launch& launch, browser::FileNames names) {
  const Json table = Json::parse(kPolicyCasesJson);
  std::vector<PolicyCase> out;
  for (const Json& r : table.at("cases")) {
    Json row = r;
    if (names == browser::FileNames::kWindows && row.contains("windows")) {
      row.erase("route");
      for (const auto& [k, v] : r.at("windows").items()) row[k] = v;
    }
    for (auto& [k, v] : row.items()) {
      if (v.is_string()) v = fill(v.get<std::string>(), launch);
    }
    PolicyCase c;
    c.name = row.at("name").get<std::string>();
    c.method = row.value("method", "GET");
    c.target = row.at("target").get<std::string>();
    const Json host = row.value("host", Json("127.0.0.1:" + std::to_string(launch.port)));
    if (!host.is_null()) c.headers.emplace_back("Host", host.get<std::string>());
    for (const Json& h : row.value("headers", Json::array())) {
      c.headers.emplace_back(h.at(0).get<std::string>(), fill(h.at(1).get<std::string>(), launch));
    }
    if (row.value("websocket", false)) {
      c.headers.insert(c.headers.end(), {{"Upgrade", "websocket"},
                                         {"Connection", "Upgrade"},
                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                         {"Sec-WebSocket-Version", "13"}});
    }
    if (!c.header("Connection")) c.headers.emplace_back("Connection", "close");
    c.status = row.at("status").get<int>();
    c.route = row.value("route", "refuse");
    c.row = std::move(row);
    out.push_back(std::move(c));
  }
  return out;
}

inline std::uint64_t policy_stage_room() {
  return Json::parse(kPolicyCasesJson).at("stage_room").get<std::uint64_t>();
}

}  // namespace quon::test
