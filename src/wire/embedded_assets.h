#pragma once
// The page's built files, compiled into the binary (cmake/embed_assets.cmake).
#include <cstddef>
#include <optional>
#include <string_view>

namespace quon {

struct EmbeddedAsset {
  std::string_view mime;
  std::string_view bytes;
};

// `path` begins with "/", e.g. "/index.html".
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path);
std::size_t embedded_asset_count();

}  // namespace quon
