// Showing a clip file in the file manager: org.freedesktop.FileManager1.ShowItems on the session
// bus, on a thread of its own with a bound below 15 s; without a file manager that answers, the
// clip's folder is opened with xdg-open.
#include <gio/gio.h>
#include <sys/wait.h>

#include <thread>

#include "core/log.h"
#include "core/task.h"
#include "desktop/bindings.h"
#include "desktop/browser_open.h"

namespace krv {

namespace {

constexpr int kShowItemsTimeoutMs = 14000;

Status showItemsOnThread(const std::string& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    Error e(std::string("g_filename_to_uri: ") + (err ? err->message : "?"));
    if (err) g_error_free(err);
    return fail(e);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_free(uri);
    Error e(std::string("сессионная шина: ") + (err ? err->message : "?"));
    if (err) g_error_free(err);
    return fail(e);
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems",
                                            g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            kShowItemsTimeoutMs, nullptr, &err);
  g_free(uri);
  g_object_unref(bus);
  if (!r) {
    Error e(std::string("ShowItems: ") + (err ? err->message : "?"));
    if (err) g_error_free(err);
    return fail(e);
  }
  g_variant_unref(r);
  return {};
}

Status openFolder(const std::string& dir) {
  auto pid = spawnOpener(dir);
  if (!pid) return fail(pid.error());
  // xdg-open hands over to the file manager and ends; wait for it briefly so no zombie is left.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(*pid, nullptr, WNOHANG) != 0) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

}  // namespace

Status shellRevealItem(const std::string& path) {
  Status st;
  // A thread refused is a failed ShowItems call: the folder is opened instead.
  if (auto t = startThread([&st, path] {
        try {
          st = showItemsOnThread(path);
        } catch (const std::exception& e) {
          st = fail(Error(std::string("паника оболочки: ") + e.what()));
        }
      })) {
    t->join();  // bounded by the call's own time-out
  } else {
    st = fail(t.error());
  }
  if (st) return st;
  logf("окно: файловый менеджер: {}", st.error().message());
  return openFolder(path.substr(0, path.rfind('/')));
}

}  // namespace krv
