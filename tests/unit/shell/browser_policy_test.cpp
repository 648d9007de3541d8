// What browser mode admits: the table both servers are also sent (policy_cases.h), read here by
// the policy alone for each system's file names, and the rules under it at their edges.
#include "shell/browser/browser_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "policy_cases.h"
#include "shell/browser/page_auth.h"

namespace quon {
namespace {

using browser::FileNames;

// The configs and the requests are both built from this one launch, so a port or token changed
// here changes on both sides. The tests for wrong credentials use 64 b's, the same length as this
// token but with other content.
const test::Launch kLaunch{41234, std::string(64, 'a')};

// Overwriting names after the config is made lets either system's file name rules run on any host.
// The room is captured by value, since the callback is called after this function has returned.
browser::PolicyConfig config_for(FileNames names, std::uint64_t room) {
  auto c = browser::make_policy_config(kLaunch.port, kLaunch.token, [room] { return room; });
  c.names = names;
  return c;
}

// The route's kind, as the table names it.
std::string route_name(const browser::Route& r) {
  // std::visit needs an overload for every kind of route, so a kind added to the variant without a
  // name here stops the build.
  struct {
    std::string operator()(const browser::Refuse&) const { return "refuse"; }
    std::string operator()(const browser::Asset&) const { return "asset"; }
    std::string operator()(const browser::Ipc&) const { return "ipc"; }
    std::string operator()(const browser::Stage&) const { return "stage"; }
    std::string operator()(const browser::Unstage&) const { return "unstage"; }
  } name;
  return std::visit(name, r);
}

class PolicyTable : public ::testing::TestWithParam<FileNames> {};

TEST_P(PolicyTable, EveryRowIsDecidedAsTheTableSays) {
  const auto config = config_for(GetParam(), test::policy_stage_room());
  const auto cases = test::policy_cases(kLaunch, GetParam());
  // With no rows the loop below would check nothing and the test would pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This is a named local because its view is read twice, by admit and again by announces_body
    // at the end of the pass.
    const test::PolicyCase::Held held(c);
    const browser::Decision d = browser::admit(held.view, config);
    EXPECT_EQ(d.status, c.status) << d.reason;
    // The row's extra fields belong to the kind it expects. With another kind the checks below
    // would ask for keys the row may not have, so the mismatch is reported and the next row taken.
    if (route_name(d.route) != c.route) {
      ADD_FAILURE() << "route " << route_name(d.route) << ", not " << c.route << ": " << d.reason;
      continue;
    }
    if (auto* a = std::get_if<browser::Asset>(&d.route)) {
      EXPECT_EQ(a->path, c.row.at("asset"));
      EXPECT_FALSE(a->file.bytes.empty());
    } else if (auto* ipc = std::get_if<browser::Ipc>(&d.route)) {
      EXPECT_EQ(ipc->page, c.row.at("page"));
      // A nonce missing on either side reads as "(none)", so a row that leaves it out requires
      // that the policy found none.
      EXPECT_EQ(ipc->nonce.value_or("(none)"), c.row.value("nonce", "(none)"));
    } else if (auto* s = std::get_if<browser::Stage>(&d.route)) {
      EXPECT_EQ(s->batch, c.row.at("batch"));
      EXPECT_EQ(s->relative, c.row.at("relative"));
      EXPECT_EQ(s->size, c.row.at("size"));
    } else if (auto* u = std::get_if<browser::Unstage>(&d.route)) {
      EXPECT_EQ(u->batch, c.row.at("batch"));
    }
    // A refused request's body is never read, so nothing admitted may announce one but a file.
    if (browser::announces_body(held.view) && !d.refused()) {
      EXPECT_TRUE(std::holds_alternative<browser::Stage>(d.route));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BrowserPolicy, PolicyTable,
                         ::testing::Values(FileNames::kPosix, FileNames::kWindows),
                         [](const auto& info) {
                           // The suffix tells the two runs apart in the test's name, which ends in
                           // /Posix or /Windows.
                           return info.param == FileNames::kPosix ? "Posix" : "Windows";
                         });

// The size goes only into Content-Length and no body is set, so the answer rests on the announced
// length.
test::PolicyCase staging_case(std::uint64_t size) {
  test::PolicyCase c;
  c.method = "POST";
  c.target = "/stage?batch=b&path=f.bin";
  c.headers = {{"Host", "127.0.0.1:" + std::to_string(kLaunch.port)},
               {"X-Quon-Token", kLaunch.token},
               {"Content-Length", std::to_string(size)}};
  return c;
}

TEST(BrowserPolicy, StagingTakesAFileUpToItsRoomAndAsksForTheRoomOnlyThen) {
  int asked = 0;
  auto config =
      browser::make_policy_config(kLaunch.port, kLaunch.token, [&asked]() -> std::uint64_t {
        ++asked;
        return 1000;
      });
  const test::PolicyCase fits = staging_case(1000);
  // The room is inclusive: with 1000 bytes free, a file of 1000 is admitted and one of 1001 gets
  // 413. The temporary Held lives to the end of the full expression, after the status has been
  // read.
  EXPECT_EQ(browser::admit(test::PolicyCase::Held(fits).view, config).status, 200);
  const test::PolicyCase over = staging_case(1001);
  EXPECT_EQ(browser::admit(test::PolicyCase::Held(over).view, config).status, 413);
  // One question for each of the two requests, the refused one included.
  EXPECT_EQ(asked, 2);
  // The free space is a system call away: the page's files and its socket never ask for it.
  asked = 0;
  for (const auto& c : test::policy_cases(kLaunch, FileNames::kPosix)) {
    if (c.route == "asset" || c.route == "ipc") {
      // The decision is dropped on purpose, as only the counter matters here.
      browser::admit(test::PolicyCase::Held(c).view, config);
    }
  }
  EXPECT_EQ(asked, 0);
  // Without a staging area nothing is staged.
  config.stage_room = nullptr;
  // The same request got 200 above. With a null callback it is refused with 400, not with the 413
  // of a file too large.
  EXPECT_EQ(browser::admit(test::PolicyCase::Held(fits).view, config).status, 400);
}

TEST(BrowserPolicy, TheTokenOrItsRequestKeyIsTheCredential) {
  const auto config = config_for(FileNames::kPosix, 0);
  EXPECT_TRUE(browser::credential_accepted(kLaunch.token, config));
  EXPECT_TRUE(browser::credential_accepted(page_request_key(kLaunch.token), config));
  EXPECT_FALSE(browser::credential_accepted(std::string(64, 'b'), config));
  EXPECT_FALSE(browser::credential_accepted(page_request_key(std::string(64, 'b')), config));
  EXPECT_FALSE(browser::credential_accepted("", config));
  // The whole token must match: 63 of its characters are refused, and so are 65 that begin with
  // it.
  EXPECT_FALSE(browser::credential_accepted(kLaunch.token.substr(1), config));
  EXPECT_FALSE(browser::credential_accepted(kLaunch.token + "a", config));
  // No token (nothing set up) accepts nothing, not even an empty credential.
  EXPECT_FALSE(browser::credential_accepted("", browser::PolicyConfig{}));
}

TEST(BrowserPolicy, ARelativePathMayHoldUpTo4096Bytes) {
  // Parts of 255, as a file system takes them, to 4096 bytes in all.
  std::string rel;
  while (rel.size() + 512 <= 4096) rel += std::string(255, 'a') + "/";
  // The loop ends after 15 parts of 256 bytes, slash included, at 3840. This adds the last 256, so
  // the path ends in a name and not in a slash.
  rel += std::string(4096 - rel.size(), 'b');
  ASSERT_EQ(rel.size(), 4096u);
  for (auto names : {FileNames::kPosix, FileNames::kWindows}) {
    EXPECT_TRUE(browser::safe_relative_path(rel, names));
    EXPECT_FALSE(browser::safe_relative_path(rel + "b", names));
  }
}

TEST(BrowserPolicy, QueryParametersAreReadAsLibsoupReadsThem) {
  struct Case {
    std::string query;
    // No value means the whole query is refused, while an empty map is a query read without
    // trouble that holds no parameters.
    std::optional<std::map<std::string, std::string, std::less<>>> params;
  };
  // The last of two equal names wins, and a part without "=" is dropped, though an empty name or
  // value is kept. One broken escape refuses everything, even in a part that would be dropped, as
  // in "p=1&%". The string with a NUL is given its length, 3, because it would otherwise end at
  // the "a".
  const Case cases[] = {
      {"", std::map<std::string, std::string, std::less<>>{}},
      {"a=1&b=2", {{{"a", "1"}, {"b", "2"}}}},
      {"a=1&a=2", {{{"a", "2"}}}},
      {"a&b=2", {{{"b", "2"}}}},
      {"a=&=x", {{{"a", ""}, {"", "x"}}}},
      {"p=%2B+b%20c%2f", {{{"p", "+ b c/"}}}},
      {"p=a%00b", {{{"p", std::string("a\0b", 3)}}}},
      {"p=%e8%b5%84", {{{"p", "资"}}}},
      {"p=1&&q=2", {{{"p", "1"}, {"q", "2"}}}},
      {"p=%zz", std::nullopt},
      {"p=%4", std::nullopt},
      {"p=1&%", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser::query_params(c.query), c.params) << c.query;
  }
}

TEST(BrowserPolicy, ATargetSplitsIntoPathAndQuery) {
  struct Case {
    std::string target, path, query;
  };
  // The first "?" starts the query and a later one belongs to it, while "#" ends the target, so in
  // "/a#b?c" the "?" starts nothing. An absolute address loses its scheme, in either case, and its
  // host, and an empty path becomes "/".
  const Case cases[] = {
      {"/", "/", ""},
      {"/ipc?token=a&page=b", "/ipc", "token=a&page=b"},
      {"/a?b?c", "/a", "b?c"},
      {"/a?b#c", "/a", "b"},
      {"/a#b?c", "/a", ""},
      {"http://127.0.0.1:1/x?y", "/x", "y"},
      {"HTTP://127.0.0.1:1?y", "/", "y"},
      {"http://127.0.0.1:1", "/", ""},
  };
  for (const auto& c : cases) {
    const auto t = browser::split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

TEST(BrowserPolicy, ThePageIsNeverCachedItsHashedFilesForever) {
  auto value = [](std::string_view path, std::string_view name) {
    for (const auto& h : browser::asset_headers(path)) {
      // The value is copied into a string, so it doesn't depend on the header list, which is gone
      // once the lambda returns.
      if (h.name == name) return std::string(h.value);
    }
    return std::string("(none)");
  };
  EXPECT_EQ(value("/index.html", "Cache-Control"), "no-store");
  EXPECT_EQ(value("/assets/index-1a2b3c.js", "Cache-Control"), "max-age=31536000, immutable");
  for (std::string_view path : {"/index.html", "/assets/index-1a2b3c.js"}) {
    EXPECT_EQ(value(path, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(value(path, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(value(path, "X-Frame-Options"), "DENY");
  }
}

}  // namespace
}  // namespace quon
