// The directory names in a workspace that hold what decides how git and vesk
// behave there. A write below one never goes ahead without the person, and a
// confined command sees them read-only; both read the names from here.
#pragma once

#include <string_view>

namespace vesk::paths {

// In the order the sandbox looks them up in each writable root.
inline constexpr std::string_view kProtectedNames[] = {".git", ".agents", ".vesk"};

}  // namespace vesk::paths
