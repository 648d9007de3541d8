/*
 * Exercises the server store against real temporary folders and checks the bytes, modes and names
 * it leaves on disk. Most tests open a store, change it, then read key.b64 and servers.json
 * directly or open a second store on the same folder, so that nothing is taken from the first
 * store's memory. Further tests feed start-up with unusable files and make saves fail, checking
 * that the data already on disk stays as it was. Several tests rely on remove saving even when the
 * id is unknown, which gives them a save without a change.
 */
#include "store/server_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <set>

#include "app/command_table.h"
#include "store/store_crypto.h"
#include "unit/store/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using quon::ServerStore;
using quon::UpsertServerInput;
using quon::testing::mode_of;
using quon::testing::read_text;
using quon::testing::TempDir;
using quon::testing::write_text;

// The braces fill the struct by position: id, name, host, port, user, password. The id stays
// empty, as it does for a server not stored yet.
UpsertServerInput input(std::string name, std::string password, std::uint16_t port = 22) {
  return {std::nullopt, std::move(name), "10.0.0.5", port, "deploy", std::move(password)};
}

// A failed open is reported here without ending the test, as ASSERT cannot be used in a function
// that returns a value. The caller gets a null pointer and should assert on it before use.
std::shared_ptr<ServerStore> open_ok(const fs::path& folder) {
  auto s = ServerStore::open(folder);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
  return s.ok() ? s.value() : nullptr;
}

std::vector<std::string> names_of(ServerStore& s) {
  std::vector<std::string> out;
  auto listed = s.list();  // kept: a range over a temporary's member would dangle
  for (const auto& r : listed.value()) out.push_back(r.name);
  return out;
}

// Reads the key from disk and not through the store, so decrypting with it proves that the file
// alone is enough to recover the passwords.
quon::store::Bytes key_of(const fs::path& folder) {
  return quon::store::base64_decode(read_text(folder / "key.b64")).value();
}

// The password of stored record `i`, decrypted with the folder's key.
std::string stored_password(const fs::path& folder, std::size_t i) {
  const auto file = quon::Json::parse(read_text(folder / "servers.json"));
  const auto& pw = file["servers"][i]["password"];
  quon::store::Sealed sealed{
      quon::store::base64_decode(pw["nonce_b64"].get<std::string>()).value(),
      quon::store::base64_decode(pw["cipher_b64"].get<std::string>()).value()};
  auto plain = quon::store::open_sealed(key_of(folder), sealed);
  // A failure comes back as text in angle brackets, so the caller's comparison fails and shows the
  // reason.
  return plain.ok() ? plain.value() : "<" + plain.error().display() + ">";
}

// A set makes the comparison independent of directory order. Comparing all names also catches a
// stray temporary file.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST(ServerStore, FirstStartMakesOwnerOnlyFolderAndKeyButNoServersFile) {
  TempDir t;
  const fs::path folder = t.path() / "share" / "vesk-ssh";  // parents missing too
  auto s = open_ok(folder);
  ASSERT_TRUE(s);
  EXPECT_EQ(mode_of(folder), 0700u);
  const std::string key = read_text(folder / "key.b64");
  // 32 bytes make 11 groups of three, the last one padded, and 11 times 4 is 44 characters.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key_of(folder).size(), 32u);
  EXPECT_EQ(mode_of(folder / "key.b64"), 0600u);
  // Opening alone must not create servers.json; the first add does.
  EXPECT_EQ(entries(folder), (std::set<std::string>{"key.b64"}));

  ASSERT_TRUE(s->add(input("web", "pw")).ok());
  EXPECT_EQ(mode_of(folder / "servers.json"), 0600u);
  EXPECT_EQ(entries(folder), (std::set<std::string>{"key.b64", "servers.json"}));
  EXPECT_EQ(read_text(folder / "key.b64"), key) << "the key is made once";
}

// Every store opened below sees only what the earlier ones saved, so each numbered store plays the
// part of a restart.
TEST(ServerStore, ChangesSurviveARestartAndPasswordsDecryptWithTheKey) {
  TempDir t;
  const fs::path folder = t.path() / "vesk-ssh";
  auto first = open_ok(folder);
  ASSERT_TRUE(first);
  auto a = first->add(input("web", "same secret"));
  auto b = first->add(input("web", "same secret", 2222));
  ASSERT_TRUE(a.ok() && b.ok());
  // The two servers share a name, which is allowed: records are told apart by id.
  EXPECT_NE(a->id, b->id);
  for (const auto& id : {a->id, b->id}) {
    EXPECT_EQ(id.size(), 36u);
    // Index 14 is the first character of the third group: 8 characters, a dash, 4 characters and
    // another dash come before it.
    EXPECT_EQ(id[14], '4') << id;  // version 4
    EXPECT_TRUE(quon::store::parse_uuid(id).ok());
    // Ids are written in lower case.
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
  }

  // Same password twice: different nonce and ciphertext, both decrypt.
  const auto file = quon::Json::parse(read_text(folder / "servers.json"));
  EXPECT_NE(file["servers"][0]["password"], file["servers"][1]["password"]);
  EXPECT_EQ(stored_password(folder, 0), "same secret");
  EXPECT_EQ(stored_password(folder, 1), "same secret");

  auto second = open_ok(folder);
  auto listed = second->list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, a->id);
  EXPECT_EQ((*listed)[1].id, b->id);
  EXPECT_EQ((*listed)[1].port, 2222);

  // Edit keeps id and place; an empty password replaces the old one.
  UpsertServerInput edit{a->id, "db", "db.example", 5432, "root", ""};
  auto edited = second->edit(quon::store::parse_uuid(a->id).value(), edit);
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(edited->id, a->id);
  auto third = open_ok(folder);
  EXPECT_EQ(names_of(*third), (std::vector<std::string>{"db", "web"}));
  EXPECT_EQ(third->list().value()[0].host, "db.example");
  // An empty password is still sealed like any other, and decrypts to an empty string.
  EXPECT_EQ(stored_password(folder, 0), "");

  ASSERT_TRUE(third->remove(quon::store::parse_uuid(b->id).value()).ok());
  auto fourth = open_ok(folder);
  EXPECT_EQ(names_of(*fourth), (std::vector<std::string>{"db"}));

  // Removing an id that is not there still saves, and the file comes out the same.
  const std::string before = read_text(folder / "servers.json");
  ASSERT_TRUE(fourth->remove(quon::store::parse_uuid(b->id).value()).ok());
  EXPECT_EQ(read_text(folder / "servers.json"), before);
}

// Unlike remove, edit treats an unknown id as an error, and it does so without saving:
// servers.json is still missing afterwards.
TEST(ServerStore, EditOfAnUnknownIdIsServerNotFound) {
  TempDir t;
  auto s = open_ok(t.path() / "vesk-ssh");
  auto r = s->edit(quon::store::parse_uuid("00000000-0000-4000-8000-000000000000").value(),
                   input("x", "y"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "server not found");
  EXPECT_FALSE(fs::exists(t.path() / "vesk-ssh" / "servers.json"));
}

TEST(ServerStore, WritesThePrettyLayoutByteForByte) {
  TempDir t;
  const fs::path folder = t.path() / "vesk-ssh";
  fs::create_directories(folder);
  write_text(folder / "key.b64", std::string(43, 'A') + "=");
  // Another writer's layout, key order and upper-case id: the store rewrites it in its own form.
  write_text(
      folder / "servers.json",
      R"({"servers":[{"password":{"cipher_b64":"Y2lwaGVyK3RhZw==","nonce_b64":"AAECAwQFBgcICQoL"},)"
      R"("port":2222,"username":"deploy","host":"10.0.0.5","name":"生产 \"web\"",)"
      R"("id":"3F2B8C1E-9A4D-4E7B-8C2A-1D5E6F7A8B9C","extra":1}]})");
  auto s = open_ok(folder);
  ASSERT_TRUE(s);
  // No record has this id, so the call changes nothing and serves only to make the store write the
  // file again.
  ASSERT_TRUE(
      s->remove(quon::store::parse_uuid("00000000-0000-4000-8000-000000000000").value()).ok());
  EXPECT_EQ(read_text(folder / "servers.json"),
            "{\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"id\": \"3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9c\",\n"
            "      \"name\": \"生产 \\\"web\\\"\",\n"
            "      \"host\": \"10.0.0.5\",\n"
            "      \"port\": 2222,\n"
            "      \"username\": \"deploy\",\n"
            "      \"password\": {\n"
            "        \"nonce_b64\": \"AAECAwQFBgcICQoL\",\n"
            "        \"cipher_b64\": \"Y2lwaGVyK3RhZw==\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");

  ASSERT_TRUE(
      s->remove(quon::store::parse_uuid("3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9c").value()).ok());
  // An emptied list stays as "[]" on one line; the "servers" field must remain, as start-up
  // refuses a file without it.
  EXPECT_EQ(read_text(folder / "servers.json"), "{\n  \"servers\": []\n}");
}

TEST(ServerStore, NarrowsExistingFilesAndFolderToTheOwner) {
  TempDir t;
  const fs::path folder = t.path() / "vesk-ssh";
  fs::create_directories(folder);
  write_text(folder / "key.b64", std::string(43, 'A') + "=");
  write_text(folder / "servers.json", R"({"servers":[]})");
  // The modes are set after the files are written, so the umask has no say in them.
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(folder / "key.b64", fs::perms(0644));
  fs::permissions(folder / "servers.json", fs::perms(0666));
  // Opening alone must narrow the modes, with no save needed.
  ASSERT_TRUE(open_ok(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "key.b64"), 0600u);
  EXPECT_EQ(mode_of(folder / "servers.json"), 0600u);
}

TEST(ServerStore, KeyWithSurroundingBlanksIsTheSameKeyAndIsLeftAsItIs) {
  TempDir t;
  const fs::path folder = t.path() / "vesk-ssh";
  fs::create_directories(folder);
  // The raw key is kept for decrypting at the end, because key_of would hand the text to the
  // decoder with its blanks still on.
  const auto key = quon::store::random_bytes(32).value();
  const std::string text = "  " + quon::store::base64_encode(key) + "\r\n";
  write_text(folder / "key.b64", text);
  auto s = open_ok(folder);
  ASSERT_TRUE(s && s->add(input("web", "pw")).ok());
  // The blanks are skipped on reading only; neither opening nor saving may tidy the key file.
  EXPECT_EQ(read_text(folder / "key.b64"), text);
  const auto file = quon::Json::parse(read_text(folder / "servers.json"));
  const auto& pw = file["servers"][0]["password"];
  auto plain = quon::store::open_sealed(
      key, {quon::store::base64_decode(pw["nonce_b64"].get<std::string>()).value(),
            quon::store::base64_decode(pw["cipher_b64"].get<std::string>()).value()});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), "pw");
}

// A start-up that finds an unusable file stops with "store init failed: ..." and writes nothing:
// not a new key, not an emptied servers.json.
TEST(ServerStore, UnusableFilesStopStartUpAndAreLeftUntouched) {
  // A well-formed key text: 43 characters carry 258 bits, of which 256 are the key and the last
  // two must be zero. Ending in "B=" sets one of those two, so that case below is refused although
  // its length is right.
  const std::string zero_key = std::string(43, 'A') + "=";
  // Leaves the JSON open after the id. A case adds the fields it wants to test, and record_pw then
  // supplies the password and closes the record, the list and the file.
  const std::string record_head = R"({"servers":[{"id":"3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9c",)";
  const std::string record_pw =
      R"("password":{"nonce_b64":"AAECAwQFBgcICQoL","cipher_b64":"AA=="}}]})";
  // Each case names the file state and the message it must give. A missing value means that the
  // file is not created. The id case drops one digit of the last group, which is group 4 when
  // counting from zero, hence "expected 12, found 11". Port 70000 is above the 65535 that 16 bits
  // can hold.
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> servers;
    std::string want;  // exact, or a prefix when it ends with "..."
  } cases[] = {
      {"not base64!", std::nullopt, "store init failed: crypto error"},
      {std::string(43, 'A'), std::nullopt, "store init failed: crypto error"},         // no padding
      {std::string(42, 'A') + "B=", std::nullopt, "store init failed: crypto error"},  // stray bits
      {std::string(21, 'A') + "=" + std::string(22, 'A'), std::nullopt,
       "store init failed: crypto error"},
      {"AAAAAAAAAAAAAAAAAAAAAA==", std::nullopt,
       "store init failed: io error: key.b64 holds 16 bytes, a store key needs 32"},
      {"", std::nullopt,
       "store init failed: io error: key.b64 holds 0 bytes, a store key needs 32"},
      {zero_key, "{", "store init failed: json error: parse error at line 1, column 2: ..."},
      {std::nullopt, "", "store init failed: json error: parse error..."},
      {std::nullopt, "[]",
       "store init failed: json error: invalid type: sequence, expected struct StoreFile"},
      {std::nullopt, R"({"server":[]})", "store init failed: json error: missing field `servers`"},
      {zero_key, record_head + R"("host":"h","port":22,"username":"u",)" + record_pw,
       "store init failed: json error: servers[0]: missing field `name`"},
      {zero_key,
       R"({"servers":[{"id":"3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9","name":"n","host":"h","port":22,)"
       R"("username":"u",)" +
           record_pw,
       "store init failed: json error: servers[0].id: invalid group length in group 4: expected "
       "12, "
       "found 11"},
      {zero_key, record_head + R"("name":"n","host":"h","port":70000,"username":"u",)" + record_pw,
       "store init failed: json error: servers[0].port: invalid value: integer `70000`, expected "
       "u16"},
      {zero_key, record_head + R"("name":"n","host":"h","port":"22","username":"u",)" + record_pw,
       "store init failed: json error: servers[0].port: invalid type: string \"22\", expected u16"},
      {zero_key,
       record_head + R"("name":"n","host":"h","port":22,"username":"u","password":"x"}]})",
       "store init failed: json error: servers[0].password: invalid type: string \"x\", expected "
       "struct EncryptedValue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir t;
    const fs::path folder = t.path() / "vesk-ssh";
    fs::create_directories(folder);
    if (c.key) write_text(folder / "key.b64", *c.key);
    if (c.servers) write_text(folder / "servers.json", *c.servers);
    // Taken before start-up, so that the later comparison also catches a new key.b64 in the cases
    // that begin without one.
    const auto before = entries(folder);

    // Goes through the start-up function and not ServerStore::open, because its error is the
    // finished message as a plain string.
    auto r = quon::init_app_state(folder.string(), std::nullopt);
    ASSERT_FALSE(r.ok());
    if (c.want.ends_with("...")) {
      // Cuts off the three dots and compares the rest as a prefix, leaving the remaining detail of
      // the parse error open.
      EXPECT_TRUE(r.error().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_EQ(entries(folder), before);
    if (c.key) {
      EXPECT_EQ(read_text(folder / "key.b64"), *c.key);
    }
    if (c.servers) {
      EXPECT_EQ(read_text(folder / "servers.json"), *c.servers);
    }
  }
}

// A path that runs through a regular file fails with ENOTDIR, number 20 on Linux. That holds for
// root as well, which a test based on permissions could not promise.
TEST(ServerStore, DataFolderUnderARegularFileStopsStartUp) {
  TempDir t;
  write_text(t.path() / "plain-file", "x");
  auto r = quon::init_app_state((t.path() / "plain-file" / "vesk-ssh").string(), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "store init failed: io error: Not a directory (os error 20)");
}

// Caps the size of files this process may write, so that a write fails part-way as on a full disk.
// Permission bits would not stop a test run as root; this does.
class FileSizeCap {
 public:
  // The limit and the signal handler belong to the whole process, so an object of this class
  // should live only around the write that is meant to fail. Other files written meanwhile, such
  // as a test log, would be capped too.
  explicit FileSizeCap(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);  // get EFBIG instead of being killed
    // Only the soft limit is lowered. The hard limit keeps its old value, because an ordinary
    // process that lowers it cannot raise it again, and the destructor could then not restore the
    // soft limit.
    rlimit cap{bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &cap);
  }
  // Puts back both the limit and the handler, also when a scope is left early, so that later tests
  // can write normally.
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

TEST(ServerStore, AFailedSaveLeavesTheOldFileWholeAndKeepsTheChangeInMemory) {
  TempDir t;
  const fs::path folder = t.path() / "vesk-ssh";
  auto s = open_ok(folder);
  ASSERT_TRUE(s->add(input("first", "pw")).ok());
  const std::string before = read_text(folder / "servers.json");
  // Makes sure that the cap below bites: the file with one record is already longer than 64 bytes,
  // so one with two records cannot fit.
  ASSERT_GT(before.size(), 64u);

  // Declared outside the block, with a placeholder error, so that the result can be checked after
  // the cap is gone.
  quon::AppResult<quon::ServerSummary> second = quon::fail(quon::AppError());
  {
    FileSizeCap cap(64);
    second = s->add(input("second", "pw"));
  }
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(), "io error: File too large (os error 27)");
  // Writing straight into servers.json would have cut it down to the cap, so the old content must
  // stay in place until the new file is complete.
  EXPECT_EQ(read_text(folder / "servers.json"), before);
  EXPECT_EQ(entries(folder), (std::set<std::string>{"key.b64", "servers.json"}))
      << "no temporary file is left behind";
  // A failed add is not rolled back: the caller gets an error, yet the record stays in the list.
  // Calling add again would therefore make a second record.
  EXPECT_EQ(names_of(*s), (std::vector<std::string>{"first", "second"}));

  // The next save that works writes the change that was kept.
  ASSERT_TRUE(
      s->remove(quon::store::parse_uuid("00000000-0000-4000-8000-000000000000").value()).ok());
  // Opens a fresh store to prove that both records reached the disk, not just the memory of the
  // first store.
  EXPECT_EQ(names_of(*open_ok(folder)), (std::vector<std::string>{"first", "second"}));
}

// The folder disappears while the store is open, so the save itself has to notice. It must return
// an error and leave the file that took the folder's place untouched.
TEST(ServerStore, SaveIntoAFolderReplacedByAFileFails) {
  TempDir t;
  const fs::path folder = t.path() / "vesk-ssh";
  auto s = open_ok(folder);
  fs::remove_all(folder);
  write_text(folder, "not a folder");
  auto r = s->add(input("web", "pw"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "io error: Not a directory (os error 20)");
  EXPECT_EQ(read_text(folder), "not a folder");
}

}  // namespace
