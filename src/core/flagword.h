// One word of a command line in Go's flag syntax, as the host's command line and the service
// command both read it: "-name" or "--name", either with an optional "=value"; "--" alone ends
// the flags. The caller has already seen that the word starts with "-" and is longer than that.
#pragma once

#include <optional>
#include <string_view>

namespace krv {

struct flagWord {
  bool end = false;  // "--": the flags end here
  bool bad = false;  // a malformed word: "---x", "-=x"
  std::string_view name;
  std::optional<std::string_view> value;  // after "=", when given there
};

inline flagWord splitFlagWord(std::string_view s) {
  flagWord w;
  if (s == "--") {
    w.end = true;
    return w;
  }
  std::string_view name = s.substr(s.size() > 1 && s[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    w.bad = true;
    return w;
  }
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    w.value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  w.name = name;
  return w;
}

}  // namespace krv
