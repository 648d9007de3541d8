/*
 * Keeps the page's storage key in a file and hands it out through one command. A key already on
 * disk wins; otherwise the offered one or a fresh random one is written first and returned after.
 * A key that could not be saved is therefore never given out.
 */
#include "store/page_key.h"

#include "store/store_crypto.h"
#include "sys/private_files.h"

namespace quon {
namespace {

// Both the encoding and the decoded length are checked, so text that decodes to too few bytes is
// no key.
bool is_key(const std::string& text) {
  auto bytes = store::base64_decode(text);
  return bytes && bytes->size() == store::kKeyBytes;
}

}  // namespace

AppResult<std::string> PageKeyFile::get(const std::optional<std::string>& offered) {
  auto existing = store::read_file_if_exists(file_);
  if (!existing.ok()) return fail(std::move(existing.error()));
  if (existing.value()) {
    std::string text = *existing.value();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!is_key(text)) return fail(AppError::io("page key file is damaged: " + file_.string()));
    store::narrow_to_owner(file_);
    return text;
  }
  std::string key;
  // An offered text that is not a key is passed over without an error, and a new key is made.
  if (offered && is_key(*offered)) {
    key = *offered;
  } else {
    auto fresh = store::random_bytes(store::kKeyBytes);
    if (!fresh.ok()) return fail(std::move(fresh.error()));
    key = store::base64_encode(fresh.value());
  }
  if (file_.has_parent_path()) QUON_TRY(store::ensure_private_dir(file_.parent_path()));
  QUON_TRY(store::write_private_file(file_, key));
  return key;
}

void register_page_key_commands(CommandTable& table, std::shared_ptr<PageKeyFile> key) {
  table.add({"page_storage_key",
             {{"legacyKey", ArgType::OptionalText}},
             RunsOn::UiThread,
             [key](const Args& args) -> CommandOutcome {
               auto got = key->get(args.opt_text("legacyKey"));
               if (!got.ok()) return fail(got.error().display());
               return Json{{"key", got.value()}};
             }});
}

}  // namespace quon
