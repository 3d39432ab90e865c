// Removing passwords from texts before they are logged or sent.
//
// maskURL replaces the password in the authority of every URL in a text ("user:***@host");
// maskSecret removes one known password, also in its URL-escaped forms, and gives up the whole
// text ("***") when it cannot be sure the password is gone. Both are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/urlcodec.h"  // queryEscape, pathEscape and their unescapers, which maskSecret undoes

namespace krv {

inline constexpr std::string_view maskText = "***";

// The text with every URL password replaced by "***". The text is taken by value and handed
// back, so a text without a password costs no allocation.
std::string maskURL(std::string text);
// The same in place; returns whether anything changed.
bool maskURLInPlace(std::string& text);

// The text with every plain, query-escaped and path-escaped occurrence of `password` replaced by
// "***", or "***" alone when the password may still be hidden in it. An empty password returns
// the text unchanged.
std::string maskSecret(std::string_view text, std::string_view password);

}  // namespace krv
