// The window process: korvane-host runs it in its own place for `--window-only` (the same
// arguments, the same standard input), so that GTK and WebKitGTK are loaded only by the process
// that shows the window. `korvane-window --window-only --data-dir DIR`; the session address and
// site base come on standard input, as windowOnlyRun reads them.
#include <cstdio>
#include <string_view>

#include "desktop/entry_points.h"

int main(int argc, char** argv) {
  const char* dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) dir = argv[++i];
    else if (a != "--window-only") {
      std::fprintf(stderr, "--window-only: неизвестный аргумент %s\n", argv[i]);
      return 2;
    }
  }
  if (!dir || !*dir) {
    std::fputs("--window-only: нужен --data-dir\n", stderr);
    return 2;
  }
  return krv::windowOnlyRun(stdin, krv::windowOpenFor(dir));
}
