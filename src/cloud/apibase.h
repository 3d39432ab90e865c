// The cloud base address given on the command line.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/safeurl.h"  // isLoopbackHost

namespace krv {

// Checks a cloud base and reduces it to scheme "://" host (port included). Accepted: a URL with a
// host, no user information, no query, no fragment and an empty or "/" path, with the scheme
// https, or http when the host is a loopback host.
Result<std::string> validateAPIBase(std::string_view base);

}  // namespace krv
