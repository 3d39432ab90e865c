// The X server's time for a window, kept apart: Xlib's headers define macros (Status, Bool) that
// clash with the host's own names.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace krv {

unsigned int windowServerTime(GdkWindow* w) {
#ifdef GDK_WINDOWING_X11
  if (w && GDK_IS_X11_WINDOW(w)) return gdk_x11_get_server_time(w);
#endif
  return GDK_CURRENT_TIME;
}

}  // namespace krv
