// The dashboard's files, built into vantro-hub (cmake/embed_assets.cmake).
#pragma once

#include <cstddef>

namespace vantro::tools {

struct ServeAsset {
  const char* path;           // as requested, "/index.html"
  const char* type;           // its MIME type (text: UTF-8)
  const unsigned char* data;  // null: read `fallback` at run time
  std::size_t size;
  const char* fallback;
};

extern const ServeAsset kServeAssets[];
extern const std::size_t kServeAssetCount;

}  // namespace vantro::tools
