// The update base rules and the two update subcommands the command line hands over to.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace krv {

// The shape of an update base: it parses as a URL, holds neither "?" nor "#", has a host name
// and no user information.
bool updateBaseShape(std::string_view base);
// Scheme "http", host name exactly "127.0.0.1" and a port of 1 to 65535.
bool loopbackUpdateBase(std::string_view base);
// Empty is valid (the built-in base); otherwise https anywhere, or http on 127.0.0.1 with a port.
Status validateUpdateBase(std::string_view base);

// "update-launch ...": 0 success, 2 bad arguments, 3 refused caller, 4 verification failed,
// 5 input or output failure.
int runUpdateLaunch(std::span<const std::string> args);
// "update-wait ...": 0, 1, or 2 for arguments that cannot be parsed.
int runUpdateWait(std::span<const std::string> args);

}  // namespace krv
