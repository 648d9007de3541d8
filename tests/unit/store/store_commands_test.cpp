// The four server commands as the page calls them: argument conversion, bodies and answer texts.
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "commands/dispatcher.h"
#include "events/events.h"
#include "unit/store/store_fixture.h"

namespace {

using quon::Json;
using quon::testing::read_text;
using quon::testing::TempDir;

// Each test gets its own scratch folder, state and dispatcher, so nothing one test stores reaches
// another. call() turns every outcome into one Json value to compare, and servers_file() reads the
// stored file directly, past the commands.
class StoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = quon::init_app_state((dir_.path() / "vesk-ssh").string(), std::nullopt);
    // A fatal failure here makes GoogleTest skip the test body, so call() does not meet an empty
    // dispatcher_.
    ASSERT_TRUE(state.ok()) << state.error();
    dispatcher_.emplace(
        quon::build_command_table(
            {state.value(), std::make_shared<quon::NullEventSink>(), dir_.path().string()}),
        pool_);
  }

  // The answer as the page sees it: the result, or the failure text as a JSON string. The server
  // commands run on the calling (UI) thread, so the answer is there when dispatch returns.
  Json call(const std::string& name, const Json& args) {
    // The callback writes this local through a reference, so it may only run before dispatch
    // returns.
    std::optional<Json> answer;
    const bool handled = dispatcher_->dispatch(name, args, [&](bool ok, Json v) {
      last_ok_ = ok;
      answer = std::move(v);
    });
    // Both fallbacks are plain strings, so a test that expects an object or a list fails with the
    // reason in its message.
    if (!handled) return "unknown command";
    if (!answer) return "no answer on the calling thread";
    return *answer;
  }

  std::string servers_file() { return read_text(dir_.path() / "vesk-ssh" / "servers.json"); }

  // Declared first, so destroyed last: dispatcher_ and then pool_ are gone before the folder is
  // deleted.
  TempDir dir_;
  quon::TaskPool pool_{1};
  std::optional<quon::Dispatcher> dispatcher_;
  bool last_ok_ = false;
};

// A complete input to vary. A key in `extra` replaces the one here or is added, so {"port", 70000}
// takes the place of 22. A null value is kept as null and does not remove the key, which the
// refusal rows rely on.
Json server(Json extra = Json::object()) {
  Json in = {{"name", "web"},
             {"host", "10.0.0.5"},
             {"port", 22},
             {"username", "deploy"},
             {"password", "secret"}};
  in.update(extra);
  return in;
}

// Follows one record from add to delete, with a second beside it to show that only the named one
// changes or goes.
TEST_F(StoreCommands, AddListEditDeleteAnswerSummariesWithoutPasswords) {
  Json added = call("add_server", {{"input", server({{"id", "ignored"}})}});
  ASSERT_TRUE(added.is_object()) << added;
  const std::string id = added["id"];
  // The id is taken from the answer, so this pins the other four fields and, as whole objects are
  // compared, fails on an extra key such as password.
  EXPECT_EQ(added, (Json{{"id", id},
                         {"name", "web"},
                         {"host", "10.0.0.5"},
                         {"port", 22},
                         {"username", "deploy"}}));
  EXPECT_EQ(added.dump(), R"({"id":")" + id +
                              R"(","name":"web","host":"10.0.0.5","port":22,"username":"deploy"})");

  call("add_server", {{"input", server({{"name", "db"}})}});
  Json list = call("get_server_list", Json::object());
  ASSERT_TRUE(list.is_array()) << list;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], added);
  EXPECT_EQ(list[1]["name"], "db");
  for (const auto& s : list) EXPECT_FALSE(s.contains("password")) << s;

  // Any usual UUID form names the record; the answer is in the stored form.
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Json edited =
      call("edit_server", {{"input", server({{"id", "{" + upper + "}"}, {"port", 2222}})}});
  EXPECT_EQ(edited["id"], id);
  EXPECT_EQ(edited["port"], 2222);
  EXPECT_EQ(call("get_server_list", Json::object())[0]["port"], 2222);

  EXPECT_EQ(call("delete_server", {{"id", id}}), Json(nullptr));
  EXPECT_TRUE(last_ok_);
  list = call("get_server_list", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "db");
  // Looks in the file's text, since the list could be right while the deletion never reached the
  // disk.
  EXPECT_EQ(servers_file().find(id), std::string::npos);
}

// The rows also show which check wins. A well-formed but unknown id still gets "missing field
// `host`" when the host is absent, and a null password is reported before the missing id, so the
// input is converted first. A null id counts as missing, while an empty one is parsed and refused
// for its length. Port 70000 is past the u16 limit of 65535. Positions count from 1: the `g` of
// `0000000g` is at 8.
TEST_F(StoreCommands, RefusalsAnswerTheirExactTexts) {
  // Well formed, so it passes parsing and reaches the lookup, which finds nothing in the empty
  // store.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  struct Case {
    std::string command;
    Json args;
    std::string want;
  } cases[] = {
      {"add_server", Json::object(),
       "invalid args `input` for command `add_server`: command add_server missing required key "
       "input"},
      {"add_server",
       {{"server", server()}},
       "invalid args `input` for command `add_server`: command add_server missing required key "
       "input"},
      {"add_server",
       {{"input", "web"}},
       "invalid args `input` for command `add_server`: invalid type: string \"web\", expected a "
       "map"},
      {"add_server",
       {{"input", server({{"port", 70000}})}},
       "invalid args `input` for command `add_server`: invalid value: integer `70000`, expected "
       "u16"},
      {"add_server",
       {{"input", server({{"port", "22"}})}},
       "invalid args `input` for command `add_server`: invalid type: string \"22\", expected u16"},
      {"add_server",
       {{"input", server({{"id", 5}})}},
       "invalid args `input` for command `add_server`: invalid type: integer `5`, expected a "
       "string"},
      {"edit_server",
       {{"input", Json{{"id", unknown}, {"name", "n"}}}},
       "invalid args `input` for command `edit_server`: missing field `host`"},
      {"edit_server",
       {{"input", server({{"password", nullptr}})}},
       "invalid args `input` for command `edit_server`: invalid type: null, expected a string"},
      {"edit_server", {{"input", server()}}, "missing id"},
      {"edit_server", {{"input", server({{"id", nullptr}})}}, "missing id"},
      {"edit_server",
       {{"input", server({{"id", "abc"}})}},
       "invalid length: expected length 32 for simple format, found 3"},
      {"edit_server",
       {{"input", server({{"id", ""}})}},
       "invalid length: expected length 32 for simple format, found 0"},
      {"edit_server",
       {{"input", server({{"id", "0000000g-0000-4000-8000-000000000000"}})}},
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `g` at 8"},
      {"edit_server",
       {{"input", server({{"id", "00000000-0000-4000-8000"}})}},
       "invalid group count: expected 5, found 4"},
      {"edit_server", {{"input", server({{"id", unknown}})}}, "server not found"},
      {"delete_server",
       {{"sessionId", unknown}},
       "invalid args `id` for command `delete_server`: command delete_server missing required key "
       "id"},
      {"delete_server",
       {{"id", 7}},
       "invalid args `id` for command `delete_server`: invalid type: integer `7`, expected a "
       "string"},
      {"delete_server",
       {{"id", "not-a-uuid"}},
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `n` at 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(call(c.command, c.args), Json(c.want));
    EXPECT_FALSE(last_ok_);
  }
  // The rows share one store, so an add that was refused but still saved its record would show up
  // here.
  EXPECT_EQ(call("get_server_list", Json::object()), Json::array()) << "nothing was added";
}

}  // namespace
