#pragma once
// The backend's own server list: `servers.json` with the records and `key.b64` with the key that
// encrypts their passwords, both in the data folder. Loaded once at start-up; every change is
// saved whole. Passwords are encrypted on the way in and never decrypted or returned again.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "events/app_error.h"
#include "store/poison_mutex.h"
#include "store/store_crypto.h"
#include "store/uuid.h"

namespace quon {

inline constexpr const char* kServersFile = "servers.json";
inline constexpr const char* kKeyFile = "key.b64";

// The `input` of add_server and edit_server.
struct UpsertServerInput {
  std::optional<std::string> id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

// The reader's detail when `v` is not an UpsertServerInput (the dispatcher's Object check).
std::optional<std::string> check_upsert_input(const Json& v);
// Only for values that passed check_upsert_input.
UpsertServerInput upsert_input_from_json(const Json& v);

struct EncryptedValue {
  std::string nonce_b64;
  std::string cipher_b64;
};

struct ServerRecord {
  store::UuidBytes id{};
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  EncryptedValue password;
};

// What the commands tell about a server: never its password.
struct ServerSummary {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
};
void to_json(Json& j, const ServerSummary& s);

// servers.json as text: the pretty layout (two-space indent, no final line break).
std::string serialize_store_file(const std::vector<ServerRecord>& records);
// The records of a servers.json text; the failure is the Json error naming what is wrong.
AppResult<std::vector<ServerRecord>> parse_store_file(std::string_view text);

class ServerStore {
 public:
  // Start-up: reads the key (or makes and writes a new one) and the records from `data_folder`.
  // Nothing is written when an existing file is unusable.
  static AppResult<std::shared_ptr<ServerStore>> open(const std::filesystem::path& data_folder);

  AppResult<std::vector<ServerSummary>> list();
  // A new record with a fresh id (any id in `in` is ignored) at the end of the list.
  AppResult<ServerSummary> add(const UpsertServerInput& in);
  // Replaces the fields of record `id` in place; the password is always replaced.
  AppResult<ServerSummary> edit(const store::UuidBytes& id, const UpsertServerInput& in);
  // Removes every record with `id`; an unknown id is no error and still saves.
  AppResult<void> remove(const store::UuidBytes& id);

  const std::filesystem::path& servers_path() const { return servers_path_; }
  const std::filesystem::path& key_path() const { return key_path_; }

 private:
  ServerStore(std::filesystem::path folder, store::Bytes key, std::vector<ServerRecord> records);
  AppResult<EncryptedValue> encrypt(std::string_view password) const;
  // Caller holds the lock.
  AppResult<void> save_locked() const;

  // Fixed from start-up on; only the records change, and only under mu_.
  const std::filesystem::path folder_;
  const std::filesystem::path servers_path_;
  const std::filesystem::path key_path_;
  const store::Bytes key_;
  store::PoisonMutex mu_;
  std::vector<ServerRecord> records_;
};

}  // namespace quon
