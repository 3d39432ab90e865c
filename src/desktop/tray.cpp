// The tray: an own StatusNotifierItem (org.kde.StatusNotifierItem) exported over GDBus with a
// dbusmenu menu (DbusmenuServer), registered with the StatusNotifierWatcher while a host is
// registered there; re-registered when a new watcher appears. With no bus, watcher or host the
// tray never comes up and the front waits for quit (a closed window then ends the application).
//
// Threads: the tray loop (the global default GMainContext, made the thread default first) owns every GLib
// object; D-Bus handlers there only queue events to the menu task. The menu task asks the shell
// and the link and sends each menu change back to the loop. Both share only `trayShared`, which
// each co-owns, so a loop that outlives runTray's 3 s wait touches nothing freed.
#include "desktop/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "core/handoff.h"
#include "core/log.h"
#include "core/task.h"
#include "desktop/icon.h"

namespace krv {

namespace {

using namespace std::chrono_literals;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

const char* kItemXML = R"XML(<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/><property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/><property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/><property name="IconName" type="s" access="read"/>
<property name="IconPixmap" type="a(iiay)" access="read"/><property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/><property name="Menu" type="o" access="read"/>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewIcon"/><signal name="NewToolTip"/><signal name="NewTitle"/><signal name="NewStatus"><arg type="s"/></signal>
</interface></node>)XML";

enum class trayEvent { open, update, autostart, hide, quit, up };

// What the loop and the menu task share.
struct trayShared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<trayEvent> events;
  bool loopEnded = false;
  bool stop = false;

  // Loop side only.
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::string busName;
  bool registered = false;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem *root = nullptr, *status = nullptr, *update = nullptr, *autostartItem = nullptr;
  std::string tip;

  trayShared() = default;
  trayShared(const trayShared&) = delete;
  trayShared& operator=(const trayShared&) = delete;
  ~trayShared() {
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }

  void push(trayEvent e) {
    std::lock_guard lk(mu);
    events.push_back(e);
    cv.notify_all();
  }
};

std::string menuLabel(std::string s) {
  // dbusmenu reads "_" as a mnemonic mark; a doubled one is shown as it stands.
  for (size_t p = 0; (p = s.find('_', p)) != std::string::npos; p += 2) s.insert(p, "_");
  return s;
}

GVariant* iconPixmaps() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  auto imgs = parseICO(embeddedICO());
  if (!imgs) {
    logf("трей: значок: {}", imgs.error().message());
    return g_variant_builder_end(&b);
  }
  for (auto& img : *imgs) {
    GdkPixbufLoader* l = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(l, img.bytes.data(), img.bytes.size(), nullptr) && gdk_pixbuf_loader_close(l, nullptr)) {
      GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(l);
      if (pb && gdk_pixbuf_get_n_channels(pb) == 4 && gdk_pixbuf_get_bits_per_sample(pb) == 8) {
        int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb), rs = gdk_pixbuf_get_rowstride(pb);
        const guchar* px = gdk_pixbuf_read_pixels(pb);
        std::vector<guchar> argb(size_t(w) * size_t(h) * 4);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const guchar* s = px + size_t(y) * size_t(rs) + size_t(x) * 4;
            guchar* d = argb.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
            d[0] = s[3], d[1] = s[0], d[2] = s[1], d[3] = s[2];  // ARGB, network order
          }
        g_variant_builder_add(&b, "(ii@ay)", w, h,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
      }
    } else {
      gdk_pixbuf_loader_close(l, nullptr);
    }
    g_object_unref(l);
  }
  return g_variant_builder_end(&b);
}

GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer data) {
  auto* s = static_cast<trayShared*>(data);
  std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("korvane-host");
  if (n == "Title") return g_variant_new_string("Korvane");
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName") return g_variant_new_string("");
  if (n == "IconPixmap") return iconPixmaps();
  if (n == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         s->tip.c_str(), "");
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void callMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                GDBusMethodInvocation* inv, gpointer data) {
  auto* s = static_cast<trayShared*>(data);
  if (std::string_view(method) == "Activate") s->push(trayEvent::open);
  g_dbus_method_invocation_return_value(inv, nullptr);
}

const GDBusInterfaceVTable kVTable = {callMethod, getProperty, nullptr, {}};

void registerItem(trayShared* s) {
  g_dbus_connection_call(
      s->bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<trayShared*>(data);
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        bool host = false;
        if (r) {
          GVariant* v = nullptr;
          g_variant_get(r, "(v)", &v);
          host = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
          if (v) g_variant_unref(v);
          g_variant_unref(r);
        }
        if (!host) return;  // wait for StatusNotifierHostRegistered
        g_dbus_connection_call(
            s->bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
            g_variant_new("(s)", s->busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
              auto* s = static_cast<trayShared*>(data);
              GError* err = nullptr;
              GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
              if (!r) {
                logf("трей: значок не зарегистрирован: {}", err ? err->message : "?");
                if (err) g_error_free(err);
                return;
              }
              g_variant_unref(r);
              if (!s->registered) {
                s->registered = true;
                s->push(trayEvent::up);
              }
            },
            s);
      },
      s);
}

DbusmenuMenuitem* addItem(DbusmenuMenuitem* root, const std::string& label, trayShared* s, int ev) {
  DbusmenuMenuitem* it = dbusmenu_menuitem_new();
  if (!label.empty()) dbusmenu_menuitem_property_set(it, DBUSMENU_MENUITEM_PROP_LABEL, menuLabel(label).c_str());
  if (ev >= 0) {
    g_object_set_data(G_OBJECT(it), "krv-event", GINT_TO_POINTER(ev + 1));
    g_signal_connect(it, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* item, guint, gpointer data) {
                       int e = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "krv-event")) - 1;
                       static_cast<trayShared*>(data)->push(static_cast<trayEvent>(e));
                     }),
                     s);
  }
  dbusmenu_menuitem_child_append(root, it);
  return it;
}

// The loop's thread: bus, item, menu, watcher; returns when the loop is asked to quit.
void trayLoop(std::shared_ptr<trayShared> s, trayText t, bool agent, bool autostart) {
  g_main_context_push_thread_default(s->ctx);
  s->tip = t.tip;
  GError* err = nullptr;
  s->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  guint regId = 0, watchId = 0, hostSub = 0;
  if (!s->bus) {
    logf("трей: сессионная шина недоступна: {}", err ? err->message : "?");
    if (err) g_error_free(err);
  } else {
    s->busName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    g_bus_own_name_on_connection(s->bus, s->busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                 nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXML, nullptr);
    regId = g_dbus_connection_register_object(s->bus, kItemPath, node->interfaces[0], &kVTable, s.get(), nullptr,
                                              nullptr);
    g_dbus_node_info_unref(node);

    s->server = dbusmenu_server_new(kMenuPath);
    s->root = dbusmenu_menuitem_new();
    addItem(s->root, t.open, s.get(), int(trayEvent::open));
    s->status = addItem(s->root, " ", s.get(), -1);
    dbusmenu_menuitem_property_set_bool(s->status, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    DbusmenuMenuitem* sep = addItem(s->root, "", s.get(), -1);
    dbusmenu_menuitem_property_set(sep, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    s->update = addItem(s->root, "", s.get(), int(trayEvent::update));
    dbusmenu_menuitem_property_set_bool(s->update, DBUSMENU_MENUITEM_PROP_VISIBLE, FALSE);
    if (agent) {
      s->autostartItem = addItem(s->root, t.autostart, s.get(), int(trayEvent::autostart));
      dbusmenu_menuitem_property_set(s->autostartItem, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
      dbusmenu_menuitem_property_set_int(s->autostartItem, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         autostart ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      addItem(s->root, t.hide, s.get(), int(trayEvent::hide));
    } else {
      addItem(s->root, t.quit, s.get(), int(trayEvent::quit));
    }
    dbusmenu_server_set_root(s->server, s->root);

    hostSub = g_dbus_connection_signal_subscribe(
        s->bus, kWatcher, kWatcher, "StatusNotifierHostRegistered", "/StatusNotifierWatcher", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          registerItem(static_cast<trayShared*>(data));
        },
        s.get(), nullptr);
    watchId = g_bus_watch_name_on_connection(
        s->bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          // A new watcher knows nothing of us: register again.
          static_cast<trayShared*>(data)->registered = false;
          registerItem(static_cast<trayShared*>(data));
        },
        nullptr, s.get(), nullptr);
  }

  g_main_loop_run(s->loop);

  if (watchId) g_bus_unwatch_name(watchId);
  if (hostSub) g_dbus_connection_signal_unsubscribe(s->bus, hostSub);
  if (regId) g_dbus_connection_unregister_object(s->bus, regId);
  if (s->server) g_object_unref(s->server);
  if (s->root) g_object_unref(s->root);
  s->server = nullptr, s->root = nullptr, s->status = nullptr, s->update = nullptr, s->autostartItem = nullptr;
  if (s->bus) {
    g_dbus_connection_flush_sync(s->bus, nullptr, nullptr);
    g_object_unref(s->bus);
    s->bus = nullptr;
  }
  for (int i = 0; i < 100 && g_main_context_iteration(s->ctx, FALSE); ++i) {
  }
  g_main_context_pop_thread_default(s->ctx);
  std::lock_guard lk(s->mu);
  s->loopEnded = true;
  s->cv.notify_all();
}

// Runs fn(shared) on the tray loop, whose GMainContext orders the call after its making and its
// release after the call (core/handoff.h marks both for the thread sanitizer).
void invokeOnLoop(const std::shared_ptr<trayShared>& s, gint priority, std::function<void(trayShared&)> fn) {
  struct call {
    std::shared_ptr<trayShared> s;
    std::function<void(trayShared&)> fn;
  };
  auto* c = new call{s, std::move(fn)};
  handOver(c);
  g_main_context_invoke_full(
      s->ctx, priority,
      [](gpointer d) -> gboolean {
        takeOver(d);
        auto* c = static_cast<call*>(d);
        c->fn(*c->s);
        handOver(d);
        return G_SOURCE_REMOVE;
      },
      c, [](gpointer d) {
        takeOver(d);
        delete static_cast<call*>(d);
      });
}

// Runs fn on the tray loop while the menu lives (the menu objects live there).
void onLoop(const std::shared_ptr<trayShared>& s, std::function<void(trayShared&)> fn) {
  invokeOnLoop(s, G_PRIORITY_DEFAULT, [fn = std::move(fn)](trayShared& st) {
    if (st.root) fn(st);
  });
}

// The menu task's state between refreshes.
struct menuState {
  std::string shownVersion;
  bool updateShown = false;
  bool autostart = true;
};

void refresh(const std::shared_ptr<trayShared>& s, shell& sh, const trayText& t, menuState& m) {
  auto [ver, offered] = sh.link().UpdateOffer();
  std::string title;
  bool retitle = false, show = m.updateShown;
  if (offered) {
    if (ver != m.shownVersion) retitle = true, title = updateTitle(t, ver), m.shownVersion = ver;
    show = true;
  } else {
    show = false;
  }
  std::string line;
  if (auto* a = dynamic_cast<agentLink*>(&sh.link())) line = agentLine(a->AgentStatus(), t);
  else line = statusLine(t, sh.link().Status());
  bool changedShow = show != m.updateShown;
  m.updateShown = show;
  onLoop(s, [title = menuLabel(title), retitle, show, changedShow, line = menuLabel(line)](trayShared& st) {
    if (retitle) dbusmenu_menuitem_property_set(st.update, DBUSMENU_MENUITEM_PROP_LABEL, title.c_str());
    if (changedShow) dbusmenu_menuitem_property_set_bool(st.update, DBUSMENU_MENUITEM_PROP_VISIBLE, show);
    dbusmenu_menuitem_property_set(st.status, DBUSMENU_MENUITEM_PROP_LABEL, line.c_str());
  });
}

}  // namespace

void trayNotify(const std::string& title, const std::string& text) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    logf("трей: уведомление: {}", err ? err->message : "нет шины");
    if (err) g_error_free(err);
    return;
  }
  std::string ti = cutUTF16(title, 63), tx = cutUTF16(text, 255);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", g_variant_new("(susssasa{sv}i)", "Korvane", 0u, "dialog-information", ti.c_str(), tx.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    logf("трей: уведомление: {}", err ? err->message : "?");
    if (err) g_error_free(err);
  } else {
    g_variant_unref(r);
  }
  g_object_unref(bus);
}

void trayNotifyHint() {
  const trayText& t = trayTextFor(systemRussian());
  trayNotify(t.hintTitle, t.hint);
}

void runTray(shell& sh, const Context& quit, const trayOps& ops) {
  const trayText t = trayTextFor(ops.russian ? ops.russian() : systemRussian());
  const bool agent = dynamic_cast<agentLink*>(&sh.link()) != nullptr;
  menuState m;
  m.autostart = uiStateBool(sh.dir(), "tray_autostart", true);

  auto s = std::make_shared<trayShared>();
  // The process's global default context: dbusmenu dispatches its menu events there (through
  // g_timeout_add), whatever the thread default is. Nothing else in the host runs it.
  s->ctx = g_main_context_ref(g_main_context_default());
  s->loop = g_main_loop_new(s->ctx, FALSE);
  auto loopStarted = startThread([s, t, agent, autostart = m.autostart] { trayLoop(s, t, agent, autostart); });
  if (!loopStarted) {
    // As with no bus: no tray, and the front waits for quit.
    logf("трей: не запущен: {}", loopStarted.error().message());
    quit.wait();
    return;
  }
  std::jthread loopThread = std::move(*loopStarted);
  auto quitReg = quit.onCancel([s] {
    std::lock_guard lk(s->mu);
    s->stop = true;
    s->cv.notify_all();
  });

  // The menu task runs here: ticks, clicks and the tray's coming up.
  bool up = false;
  auto nextTick = Clock::now() + ops.tick;
  for (;;) {
    std::optional<trayEvent> ev;
    {
      std::unique_lock lk(s->mu);
      s->cv.wait_until(lk, up ? nextTick : TimePoint::max(), [&] { return s->stop || s->loopEnded || !s->events.empty(); });
      if (s->stop || s->loopEnded) break;
      if (!s->events.empty()) ev = s->events.front(), s->events.pop_front();
    }
    if (!ev) {
      if (up && Clock::now() >= nextTick) {
        refresh(s, sh, t, m);
        nextTick = Clock::now() + ops.tick;
      }
      continue;
    }
    if (*ev == trayEvent::up) {
      if (!up) {
        refresh(s, sh, t, m);
        sh.trayUp = true;
        up = true;
        nextTick = Clock::now() + ops.tick;
      }
      continue;
    }
    if (!up) continue;
    if (*ev == trayEvent::open || *ev == trayEvent::update) {
      sh.OpenUI();
    } else if (*ev == trayEvent::autostart) {
      m.autostart = !m.autostart;
      setUIStateBool(sh.dir(), "tray_autostart", m.autostart);
      onLoop(s, [v = m.autostart](trayShared& st) {
        if (st.autostartItem)
          dbusmenu_menuitem_property_set_int(st.autostartItem, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                             v ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      });
    } else if (*ev == trayEvent::hide) {
      if (!uiStateBool(sh.dir(), "hide_hint_shown", false)) {
        trayNotify(t.hintTitle, t.hideHint);
        setUIStateBool(sh.dir(), "hide_hint_shown", true);
        ops.sleep(quit, 6s);
      }
      sh.Quit();
      break;
    } else if (*ev == trayEvent::quit) {
      sh.Quit();
      break;
    }
  }

  // Ask the loop to end, once, and wait for it at most 3 s.
  invokeOnLoop(s, G_PRIORITY_HIGH, [](trayShared& st) { g_main_loop_quit(st.loop); });
  bool ended;
  {
    std::unique_lock lk(s->mu);
    ended = s->cv.wait_for(lk, 3s, [&] { return s->loopEnded; });
  }
  if (ended) loopThread.join();
  else loopThread.detach();  // it co-owns everything it touches
}

}  // namespace krv
