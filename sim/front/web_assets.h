// The web view's page and its files (sim/front/web/), built into the binary so that it needs
// no source tree at run time.
#pragma once
#include <cstddef>

namespace zs {

struct WebAsset {
  const char* name;  // file name, e.g. "index.html"
  const unsigned char* data;
  std::size_t size;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

}  // namespace zs
