// src/metrics/build_info.h
// The source revision the binary was built from, or "unknown" when the tree was no
// repository at build time.
#pragma once

#include <string_view>

namespace metrics {

std::string_view buildRevision();

}  // namespace metrics
