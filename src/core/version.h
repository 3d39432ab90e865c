// The program's version, the one place it is written. The top CMakeLists.txt reads the line
// below for `project(... VERSION)`, so the build and the code never disagree; keep its form
// (one quoted MAJOR.MINOR.PATCH on one line).
#pragma once

#include <string_view>

namespace krv {

inline constexpr std::string_view kAppVersion = "0.5.1";

}  // namespace krv
