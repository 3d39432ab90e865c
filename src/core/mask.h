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

// The text with every URL password replaced by "***". A text handed over (an rvalue) is masked
// in place and handed back, so a text without a password costs no allocation; any other text
// is read where it is and the result costs one allocation, as a copy does.
std::string maskURL(std::string&& text);
std::string maskURL(std::string_view text);
inline std::string maskURL(const char* text) { return maskURL(std::string_view(text)); }
// The same in place; returns whether anything changed.
bool maskURLInPlace(std::string& text);

// The text with every plain, query-escaped and path-escaped occurrence of `password` replaced by
// "***", or "***" alone when the password may still be hidden in it. An empty password returns
// the text unchanged.
std::string maskSecret(std::string_view text, std::string_view password);

}  // namespace krv
