// The window child's reading of its standard input: at most 4096 bytes in all, the session
// address on line 1 (checked), an optional site base on line 2 (empty unless valid).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/safeurl.h"
#include "core/text.h"
#include "desktop/proc_window.h"
#include "desktop/entry_points.h"

namespace krv {

int windowOnlyRun(std::FILE* in, const windowOpenFn& open) {
  std::string buf;
  buf.reserve(kWindowStdinMax);
  int fd = in ? ::fileno(in) : -1;
  // Read by descriptor, so nothing past the limit is buffered away from the file.
  while (fd >= 0 && buf.size() < kWindowStdinMax) {
    char chunk[1024];
    size_t want = std::min(sizeof chunk, kWindowStdinMax - buf.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
  }
  std::string_view rest = buf;
  auto nextLine = [&rest] {
    auto p = rest.find('\n');
    std::string_view line = rest.substr(0, p);
    rest = p == std::string_view::npos ? std::string_view{} : rest.substr(p + 1);
    return std::string(trimSpace(line));
  };
  std::string url = nextLine();
  if (!acceptableSessionURL(url)) {
    std::fputs("--window-only: адрес сессии не получен на stdin\n", stderr);
    return 1;
  }
  std::string base = validSiteBase(nextLine());
  int code = open ? open(url, base) : 2;
  return code == 0 ? 0 : 2;
}

}  // namespace krv
