/*
 * Keeps the server records in memory and writes the whole list as JSON after each change. Opening
 * the store checks the key and the records before it writes anything, and parsing names the exact
 * place of a bad member. The public operations run under one lock, and passwords are encrypted
 * before they enter a record. Input for add and edit is meant to pass check_upsert_input first and
 * then upsert_input_from_json, which relies on that check.
 */
#include "store/server_store.h"

#include <algorithm>
#include <utility>

#include "commands/args.h"
#include "sys/private_files.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using store::Bytes;

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// The result is a view into `s` and lives no longer than it. For " ab\n" first is 1 and last is 2,
// which gives a length of 2.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

std::string missing_field(const char* key) {
  return std::string("missing field `") + key + "`";
}

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest is the reader's
// own text.
std::string reader_message(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    // Skips past "] ", so "[json.exception.type_error.302] type must be string" becomes "type must
    // be string". A message without the closing mark is kept whole.
    const auto end = m.find("] ");
    if (end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

// A member of a stored object; the failure names where it is ("servers[2].port: ...").
Result<const Json*, std::string> member(const Json& obj, const char* key,
                                        const std::string& where) {
  // The pointer handed back leads into `obj`, so it is good only while that object lives
  // unchanged.
  auto it = obj.find(key);
  if (it == obj.end()) return fail(where + ": " + missing_field(key));
  return &*it;
}

Result<std::string, std::string> text_member(const Json& obj, const char* key,
                                             const std::string& where) {
  auto m = member(obj, key, where);
  if (!m.ok()) return fail(std::move(m.error()));
  // The check comes before get, which would throw on another type instead of giving a located
  // message.
  if (auto d = check_text(*m.value())) return fail(where + "." + key + ": " + *d);
  return m.value()->get<std::string>();
}

// Stops at the first bad member and ignores unknown ones. With `where` as "servers[2]", a nonce of
// the wrong type is reported at "servers[2].password.nonce_b64". The nonce and cipher are only
// checked as text here, not decoded.
Result<ServerRecord, std::string> parse_record(const Json& v, const std::string& where) {
  if (!v.is_object()) return fail(where + ": " + type_detail(v, "struct ServerRecord"));
  ServerRecord r;
  auto id = text_member(v, "id", where);
  if (!id.ok()) return fail(std::move(id.error()));
  auto uuid = store::parse_uuid(id.value());
  if (!uuid.ok()) return fail(where + ".id: " + uuid.error());
  r.id = uuid.value();
  // Pairs each member name with the field it fills, so both go through the same check.
  for (auto [key, field] : {std::pair{"name", &r.name}, std::pair{"host", &r.host}}) {
    auto t = text_member(v, key, where);
    if (!t.ok()) return fail(std::move(t.error()));
    *field = std::move(t.value());
  }
  auto port = member(v, "port", where);
  if (!port.ok()) return fail(std::move(port.error()));
  // Has to come before the cast below, which would silently turn 65558 into 22.
  if (auto d = check_small_int(*port.value())) return fail(where + ".port: " + *d);
  r.port = static_cast<std::uint16_t>(port.value()->get<std::uint64_t>());
  auto user = text_member(v, "username", where);
  if (!user.ok()) return fail(std::move(user.error()));
  r.username = std::move(user.value());
  auto pw = member(v, "password", where);
  if (!pw.ok()) return fail(std::move(pw.error()));
  const std::string pw_where = where + ".password";
  if (!pw.value()->is_object()) {
    return fail(pw_where + ": " + type_detail(*pw.value(), "struct EncryptedValue"));
  }
  auto nonce = text_member(*pw.value(), "nonce_b64", pw_where);
  if (!nonce.ok()) return fail(std::move(nonce.error()));
  auto cipher = text_member(*pw.value(), "cipher_b64", pw_where);
  if (!cipher.ok()) return fail(std::move(cipher.error()));
  r.password = {std::move(nonce.value()), std::move(cipher.value())};
  return r;
}

// Leaves the password out, even in its encrypted form, so the answers built from it never carry
// one.
ServerSummary summary_of(const ServerRecord& r) {
  return {store::format_uuid(r.id), r.name, r.host, r.port, r.username};
}

}  // namespace

// Answers nothing when the input can be converted, else the text of the first problem. An object
// with only a port of the wrong type is reported for that port, not for the missing name.
std::optional<std::string> check_upsert_input(const Json& v) {
  if (!v.is_object()) return type_detail(v, "struct UpsertServerInput");
  // Like a struct reader: type errors in the order the members arrive, then the first missing
  // member in declaration order. Unknown members are ignored.
  for (const auto& [key, value] : v.items()) {
    std::optional<std::string> detail;
    if (key == "id") {
      // A null id is the same as none; upsert_input_from_json leaves the id unset in both cases.
      if (!value.is_null()) detail = check_text(value);
    } else if (key == "port") {
      detail = check_small_int(value);
    } else if (key == "name" || key == "host" || key == "username" || key == "password") {
      detail = check_text(value);
    }
    if (detail) return detail;
  }
  for (const char* key : {"name", "host", "port", "username", "password"}) {
    if (!v.contains(key)) return missing_field(key);
  }
  return std::nullopt;
}

// Call only after check_upsert_input has found no problem: at and get throw on a missing member or
// a wrong type.
UpsertServerInput upsert_input_from_json(const Json& v) {
  UpsertServerInput in;
  if (auto it = v.find("id"); it != v.end() && it->is_string()) in.id = it->get<std::string>();
  in.name = v.at("name").get<std::string>();
  in.host = v.at("host").get<std::string>();
  in.port = static_cast<std::uint16_t>(v.at("port").get<std::uint64_t>());
  in.username = v.at("username").get<std::string>();
  in.password = v.at("password").get<std::string>();
  return in;
}

void to_json(Json& j, const ServerSummary& s) {
  j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["host"] = s.host;
  j["port"] = s.port;
  j["username"] = s.username;
}

// The member names and nesting must match what parse_store_file and parse_record look up, or the
// next start cannot read the file.
std::string serialize_store_file(const std::vector<ServerRecord>& records) {
  Json servers = Json::array();
  for (const auto& r : records) {
    Json o = Json::object();
    o["id"] = store::format_uuid(r.id);
    o["name"] = r.name;
    o["host"] = r.host;
    o["port"] = r.port;
    o["username"] = r.username;
    Json pw = Json::object();
    pw["nonce_b64"] = r.password.nonce_b64;
    pw["cipher_b64"] = r.password.cipher_b64;
    o["password"] = std::move(pw);
    servers.push_back(std::move(o));
  }
  Json root = Json::object();
  root["servers"] = std::move(servers);
  // dump throws when a string is not valid UTF-8; save_locked turns that into an error.
  return root.dump(2);
}

// All or nothing: one bad record fails the whole file. Skipping it instead would lose it for good
// at the next save, which rewrites the file from memory.
AppResult<std::vector<ServerRecord>> parse_store_file(std::string_view text) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(AppError::json(reader_message(e)));
  }
  if (!root.is_object()) return fail(AppError::json(type_detail(root, "struct StoreFile")));
  auto servers = root.find("servers");
  if (servers == root.end()) return fail(AppError::json(missing_field("servers")));
  if (!servers->is_array()) {
    return fail(AppError::json("servers: " + type_detail(*servers, "a sequence")));
  }
  std::vector<ServerRecord> out;
  out.reserve(servers->size());
  for (std::size_t i = 0; i < servers->size(); ++i) {
    auto r = parse_record((*servers)[i], "servers[" + std::to_string(i) + "]");
    if (!r.ok()) return fail(AppError::json(std::move(r.error())));
    out.push_back(std::move(r.value()));
  }
  return out;
}

// The two paths are built from the member folder_, as the parameter has been moved from by then.
// folder_ must therefore be declared before them in the class.
ServerStore::ServerStore(fs::path folder, Bytes key, std::vector<ServerRecord> records)
    : folder_(std::move(folder)),
      servers_path_(folder_ / kServersFile),
      key_path_(folder_ / kKeyFile),
      key_(std::move(key)),
      records_(std::move(records)) {}

AppResult<std::shared_ptr<ServerStore>> ServerStore::open(const fs::path& data_folder) {
  const fs::path key_path = data_folder / kKeyFile;
  const fs::path servers_path = data_folder / kServersFile;

  // Everything is read and checked before anything is written, so a start that fails leaves the
  // folder exactly as it found it.
  auto key_text = store::read_file_if_exists(key_path);
  if (!key_text.ok()) return fail(std::move(key_text.error()));
  // Stays empty when there is no key file, which later leads to a new key. A file that cannot be
  // read or decoded is an error instead, so it is not replaced.
  std::optional<Bytes> key;
  if (key_text.value()) {
    // Trimming accepts a key file that ends in a newline.
    key = store::base64_decode(trim(*key_text.value()));
    if (!key) return fail(AppError::crypto());
    if (key->size() != store::kKeyBytes) {
      // Never use or replace it: it may be the only key to records someone wants back.
      return fail(AppError::io("key.b64 holds " + std::to_string(key->size()) +
                               " bytes, a store key needs " + std::to_string(store::kKeyBytes)));
    }
  }

  // Without a servers file the store starts with an empty list, and the first save creates the
  // file.
  std::vector<ServerRecord> records;
  auto servers_text = store::read_file_if_exists(servers_path);
  if (!servers_text.ok()) return fail(std::move(servers_text.error()));
  if (servers_text.value()) {
    auto parsed = parse_store_file(*servers_text.value());
    if (!parsed.ok()) return fail(std::move(parsed.error()));
    records = std::move(parsed.value());
  }

  // Writing starts here, after both files have passed their checks.
  QUON_TRY(store::ensure_private_dir(data_folder));
  if (key) {
    store::narrow_to_owner(key_path);
  } else {
    auto fresh = store::random_bytes(store::kKeyBytes);
    if (!fresh.ok()) return fail(std::move(fresh.error()));
    // The new key reaches the disk before the store exists, so no password can be encrypted under
    // a key that was not saved.
    QUON_TRY(store::write_private_file(key_path, store::base64_encode(fresh.value())));
    key = std::move(fresh.value());
  }
  // An existing file may have wider access than the store's own writes give, so it is narrowed at
  // each start.
  if (servers_text.value()) store::narrow_to_owner(servers_path);

  return std::shared_ptr<ServerStore>(
      new ServerStore(data_folder, std::move(*key), std::move(records)));
}

// The nonce is stored beside the cipher text because decryption needs the same one again; both are
// base64 so that they fit in JSON.
AppResult<EncryptedValue> ServerStore::encrypt(std::string_view password) const {
  auto sealed = store::seal(key_, password);
  if (!sealed.ok()) return fail(std::move(sealed.error()));
  return EncryptedValue{store::base64_encode(sealed->nonce),
                        store::base64_encode(sealed->cipher_and_tag)};
}

// Takes no lock itself: the caller must hold mu_, since this reads the whole of records_.
AppResult<void> ServerStore::save_locked() const {
  QUON_TRY(store::ensure_private_dir(folder_));
  std::string text;
  // Caught here, a text that cannot be serialised is an ordinary error. If the exception reached
  // with_lock, it would poison the lock and every later operation would be refused.
  try {
    text = serialize_store_file(records_);
  } catch (const Json::exception& e) {
    return fail(AppError::json(reader_message(e)));
  }
  return store::write_private_file(servers_path_, text);
}

// Returns copies made under the lock, so the caller can use them while others change the list.
AppResult<std::vector<ServerSummary>> ServerStore::list() {
  return mu_.with_lock([&]() -> AppResult<std::vector<ServerSummary>> {
    std::vector<ServerSummary> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(summary_of(r));
    return out;
  });
}

// Any id in the input is ignored and a new one is drawn. The id and the encrypted password are
// both ready before the list is touched, so a failure in either leaves it unchanged.
AppResult<ServerSummary> ServerStore::add(const UpsertServerInput& in) {
  return mu_.with_lock([&]() -> AppResult<ServerSummary> {
    auto id = store::new_uuid_v4();
    if (!id.ok()) return fail(std::move(id.error()));
    auto password = encrypt(in.password);
    if (!password.ok()) return fail(std::move(password.error()));
    records_.push_back(
        {id.value(), in.name, in.host, in.port, in.username, std::move(password.value())});
    const ServerSummary out = summary_of(records_.back());
    // A failed save keeps the record in memory; the next successful save writes it.
    QUON_TRY(save_locked());
    return out;
  });
}

// The record is chosen by `id`, not by the id inside the input, and keeps its id and its place in
// the list.
AppResult<ServerSummary> ServerStore::edit(const store::UuidBytes& id,
                                           const UpsertServerInput& in) {
  return mu_.with_lock([&]() -> AppResult<ServerSummary> {
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const ServerRecord& r) { return r.id == id; });
    // Nothing has been changed or saved at this point.
    if (it == records_.end()) return fail(AppError::server_not_found());
    it->name = in.name;
    it->host = in.host;
    it->port = in.port;
    it->username = in.username;
    // The password is encrypted again on each edit, even when its text is the same as before.
    auto password = encrypt(in.password);
    if (!password.ok()) return fail(std::move(password.error()));
    it->password = std::move(password.value());
    const ServerSummary out = summary_of(*it);
    QUON_TRY(save_locked());
    return out;
  });
}

// An unknown id is not an error: nothing is erased, the file is still rewritten, and the result is
// that of the save.
AppResult<void> ServerStore::remove(const store::UuidBytes& id) {
  return mu_.with_lock([&]() -> AppResult<void> {
    std::erase_if(records_, [&](const ServerRecord& r) { return r.id == id; });
    return save_locked();
  });
}

}  // namespace quon
