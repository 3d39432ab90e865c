// The log tag of a camera: "#" and the first six hexadecimal digits of the SHA-256 of its name.
// Detection and clip log lines name cameras only this way, so a log can be shared without
// revealing camera names (which often hold an address or a place).
#pragma once

#include <string>
#include <string_view>

namespace krv {

std::string camTag(std::string_view name);

}  // namespace krv
