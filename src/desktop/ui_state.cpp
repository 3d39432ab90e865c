// ui-state.json: a small per-user JSON object of the front, changed from the tray loop and from
// the window watchers. Every change is one read-modify-write under one process-wide lock, so two
// members changed at the same moment both survive. The file is never followed through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "desktop/shell.h"

namespace krv {

namespace {

std::mutex& uiStateMu() {
  static std::mutex mu;
  return mu;
}

constexpr size_t kUIStateCap = 1 << 20;

// The file's object, or none when it cannot be read or does not hold one.
std::optional<Json> readUIState(const std::string& dir) {
  std::string path = dir + "/" + kUIStateFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kUIStateCap) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0 || text.size() + size_t(n) > kUIStateCap) break;
      text.append(buf, size_t(n));
    }
  }
  ::close(fd);
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

bool uiStateBool(const std::string& dir, const std::string& key, bool def) {
  auto j = readUIState(dir);
  if (!j) return def;
  return member<bool>(*j, key).value_or(def);
}

void setUIStateBool(const std::string& dir, const std::string& key, bool value) {
  std::lock_guard lk(uiStateMu());
  Json obj = readUIState(dir).value_or(Json::object());
  if (auto v = obj.find("version"); v != obj.end() && v->is_number() && v->get<double>() > 1) return;
  obj["version"] = 1;
  obj[key] = value;
  // Json keeps members sorted: the file comes out in alphabetical order.
  if (auto st = writeFileAtomic(dir + "/" + kUIStateFile, dumpJson(obj)); !st)
    logf("ui-state.json: {}", st.error().message());
}

}  // namespace krv
