#include "desktop/window.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "clipstore/clip_mount.h"
#include "clipstore/clip_prepare.h"
#include "core/instance.h"
#include "core/log.h"
#include "core/task.h"
#include "desktop/bindings.h"
#include "desktop/browser_open.h"
#include "desktop/icon.h"
#include "desktop/proc_window.h"

namespace krv {

unsigned int windowServerTime(GdkWindow* w);

namespace {

constexpr int kWidth = 1100, kHeight = 750, kMinWidth = 520, kMinHeight = 560;

struct windowState {
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  std::string origin;  // the session address's scheme, host and port
  std::string siteBase;
  browserOpener opener;
  std::unique_ptr<folderPicker> picker;
};

void dispatchOnUI(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

void evalInPage(windowState* s, const std::string& js) {
  if (!s->view) return;
  webkit_web_view_evaluate_javascript(s->view, js.c_str(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

bool onSessionOrigin(windowState* s, const char* uri) { return uri && originOf(uri) == s->origin; }

pickResult showFolderDialog(void* owner, const std::string& start) {
  // Without a title GTK shows the program's name ("korvane-window").
  GtkFileChooserNative* d = gtk_file_chooser_native_new("Korvane", GTK_WINDOW(owner), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                        nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start.c_str());
  gint r = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d));
  pickResult out;
  if (r == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
    if (path && *path) out.path = path;
    else out.error = "PICKER_FAILED";
    g_free(path);
  } else if (r == GTK_RESPONSE_CANCEL || r == GTK_RESPONSE_DELETE_EVENT) {
    out.cancel = true;
  } else {
    out.error = "PICKER_FAILED";
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
  g_object_unref(d);
  return out;
}

std::string param(const Json& p, const char* key) { return member<std::string>(p, key).value_or(""); }

bindingAnswer dispatchCall(windowState* s, const rpcCall& c) {
  const std::string& m = c.method;
  if (m == "openExternal") {
    linkOpeners op{
        .direct = [s](const std::string& u) -> Status {
          auto pid = spawnOpener(u);
          if (!pid) return fail(pid.error());
          s->opener.reapOnly(*pid);
          return {};
        },
        .viaPage = [s](const std::string& u) { return s->opener.openViaPage(u); },
    };
    return openExternal(s->siteBase, param(c.params, "url"), op);
  }
  if (m == "pickFolder" || m == "pickClipsDir") return s->picker->pick(param(c.params, "initial"));
  if (m == "prepareClipsDir") {
    std::string p = param(c.params, "path");
    return {guardBridge(m, [&] { return prepareClipsDirBridge(p); }), {}};
  }
  if (m == "removeEmptyClipsDir") {
    std::string p = param(c.params, "path");
    return {guardBridge(m, [&] { return removeEmptyClipsDirBridge(p); }), {}};
  }
  if (m == "revealClipFile") return {revealClipFile(param(c.params, "path"), shellRevealItem), {}};
  if (m == "clipBridges") return {clipBridgesInfo(), {}};
  return {nullptr, "unknown method"};
}

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer data) {
  auto* s = static_cast<windowState*>(data);
  if (!s->view) return;
  // Only the interface itself may call: a page of any other origin never gets an answer.
  if (!onSessionOrigin(s, webkit_web_view_get_uri(s->view))) return;
  JSCValue* v = webkit_javascript_result_get_js_value(res);
  if (!v || !jsc_value_is_string(v)) return;
  gchar* text = jsc_value_to_string(v);
  auto call = parseRpcCall(text ? text : "");
  g_free(text);
  if (!call) return;
  bindingAnswer a = dispatchCall(s, *call);
  evalInPage(s, a.failure.empty() ? rpcAnswerScript(call->id, a.value) : rpcFailScript(call->id, a.failure));
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  auto* s = static_cast<windowState*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  const char* uri = nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(d)));
  }
  // Navigations of any frame, redirects included, stay on the session origin; about:blank
  // (an empty frame) loads nothing from anywhere.
  if (uri && std::string_view(uri) != "about:blank" && !onSessionOrigin(s, uri)) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Downloads the page starts (a clip copy without a save dialog) go to the user's Downloads
// folder under a name no file has yet; the page says where once the file is complete. Nothing
// is ever overwritten: the name is chosen free, and WebKit refuses to replace a file that
// appears under it meanwhile.
std::string downloadsDir() {
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string dir = xdg && *xdg ? xdg : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(dir.c_str(), 0700);
  return dir;
}

constexpr const char* kDownloadPath = "krv-path";
constexpr const char* kDownloadFailed = "krv-failed";

gboolean onDecideDestination(WebKitDownload* d, gchar* suggested, gpointer) {
  std::string target = downloadTarget(downloadsDir(), suggested ? suggested : "", [](const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
  });
  gchar* uri = target.empty() ? nullptr : g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (!uri) {
    logLine("окно: загрузка: нет свободного имени файла");
    webkit_download_cancel(d);
    return TRUE;
  }
  g_object_set_data_full(G_OBJECT(d), kDownloadPath, g_strdup(target.c_str()), g_free);
  webkit_download_set_allow_overwrite(d, FALSE);
  webkit_download_set_destination(d, uri);
  g_free(uri);
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* d, gpointer data) {
  g_signal_connect(d, "decide-destination", G_CALLBACK(onDecideDestination), data);
  g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* e, gpointer) {
                     logf("окно: загрузка не удалась: {}", e && e->message ? e->message : "?");
                     g_object_set_data(G_OBJECT(d), kDownloadFailed, GINT_TO_POINTER(1));
                   }),
                   nullptr);
  // "finished" comes after "failed" too: the page hears of each download once.
  g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                     auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(d), kDownloadPath));
                     bool ok = path && !g_object_get_data(G_OBJECT(d), kDownloadFailed);
                     if (ok) logf("окно: загрузка сохранена: {}", path);
                     evalInPage(static_cast<windowState*>(data), downloadDoneScript(ok ? path : "", ok));
                   }),
                   data);
}

void setIcons(GtkWidget* win) {
  auto imgs = parseICO(embeddedICO());
  if (!imgs) {
    logf("окно: значок: {}", imgs.error().message());
    return;
  }
  GList* list = nullptr;
  for (int want : {32, 16}) {
    int i = pickIcon(*imgs, want);
    if (i < 0) continue;
    auto bytes = (*imgs)[size_t(i)].bytes;
    GdkPixbufLoader* l = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    if (gdk_pixbuf_loader_write(l, bytes.data(), bytes.size(), &err) && gdk_pixbuf_loader_close(l, &err)) {
      GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(l);
      if (pb) {
        if (gdk_pixbuf_get_width(pb) != want)
          pb = gdk_pixbuf_scale_simple(pb, want, want, GDK_INTERP_BILINEAR);
        else
          g_object_ref(pb);
        list = g_list_append(list, pb);
      }
    } else {
      logf("окно: значок: {}", err ? err->message : "?");
      gdk_pixbuf_loader_close(l, nullptr);
    }
    if (err) g_error_free(err);
    g_object_unref(l);
  }
  if (list) gtk_window_set_icon_list(GTK_WINDOW(win), list);
  g_list_free_full(list, g_object_unref);
}

void raiseWindow(GtkWidget* win) {
  gtk_window_deiconify(GTK_WINDOW(win));
  gtk_window_present_with_time(GTK_WINDOW(win), windowServerTime(gtk_widget_get_window(win)));
}

}  // namespace

std::string webviewDataDir() {
  const char* cache = g_get_user_cache_dir();
  if (!cache || !*cache) return {};
  return std::string(cache) + "/korvane-host/webview2";
}

Status runWindow(const windowOptions& o) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(Error(kWindowNoDisplay));
  auto s = std::make_unique<windowState>();
  s->origin = originOf(o.url);
  s->siteBase = o.siteBase;
  // Redirect pages of sign-in links outlive this child: the parent's sweep removes them.
  s->opener.keepPagesOnStop = true;
  s->opener.pageDir = o.pageDir;

  std::string data = webviewDataDir();
  WebKitWebsiteDataManager* dm =
      data.empty() ? webkit_website_data_manager_new(nullptr)
                   : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                     (data + "/cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  g_signal_connect(ctx, "download-started", G_CALLBACK(onDownloadStarted), s.get());
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::kx", G_CALLBACK(onMessage), s.get());
  if (!webkit_user_content_manager_register_script_message_handler(ucm, "kx")) {
    g_object_unref(ucm);
    g_object_unref(ctx);
    return fail(Error("привязка openExternal: канал сообщений не создан"));
  }
  WebKitUserScript* us = webkit_user_script_new(kRpcUserScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  GtkWidget* viewW = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(ctx);
  if (!viewW) return fail(Error(kWindowUnavailable));
  s->view = WEBKIT_WEB_VIEW(viewW);
  WebKitSettings* st = webkit_web_view_get_settings(s->view);
  webkit_settings_set_enable_developer_extras(st, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
  g_signal_connect(s->view, "decide-policy", G_CALLBACK(onDecidePolicy), s.get());
  g_signal_connect(s->view, "create", G_CALLBACK(onCreate), s.get());
  // No context menu: it would offer "Inspect Element" and opening links in new windows.
  g_signal_connect(s->view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                           WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  s->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s->win), "Korvane");
  gtk_window_set_default_size(GTK_WINDOW(s->win), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(s->win), GTK_WIN_POS_CENTER);
  GdkGeometry g{};
  g.min_width = kMinWidth;
  g.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(s->win), nullptr, &g, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(s->win), viewW);
  setIcons(s->win);
  g_signal_connect(s->win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* st = static_cast<windowState*>(d);
                     st->win = nullptr;
                     st->view = nullptr;
                     gtk_main_quit();
                   }),
                   s.get());

  windowState* sp = s.get();
  s->picker = std::make_unique<folderPicker>(
      pickerWindow{.dispatch = dispatchOnUI,
                   .eval = [sp](const std::string& js) { evalInPage(sp, js); },
                   .window = [sp]() -> void* { return sp->win; }},
      showFolderDialog, [](const std::string& p) { return clipDriveTypeOf(p); });

  // The raise watcher: each signal of the Window event raises the window on the GTK thread.
  std::unique_ptr<eventListener> raise;
  std::jthread watcher;
  if (!o.raiseEvent.empty()) {
    if (auto l = eventListener::listen(o.raiseEvent)) raise = std::move(*l);
    else logf("окно: поднятие окна не слушается: {}", l.error().message());
  }
  auto [raiseCtx, raiseStop] = Context::withCancel(Context::background());
  if (raise) {
    auto started = startThread([&raise, sp, raiseCtx = raiseCtx] {
      while (!raiseCtx.done()) {
        // Polled: waitFor cannot tell a signal from its time running out.
        if (!raiseCtx.sleepFor(std::chrono::milliseconds(100)) || !raise->signal.take()) continue;
        g_main_context_invoke(
            nullptr,
            [](gpointer d) -> gboolean {
              if (auto* w = static_cast<windowState*>(d)->win) raiseWindow(w);
              return G_SOURCE_REMOVE;
            },
            sp);
      }
    });
    // The window works without it; a second launch then does not raise it.
    if (started) watcher = std::move(*started);
    else logf("окно: поднятие окна не слушается: {}", started.error().message());
  }

  webkit_web_view_load_uri(s->view, o.url.c_str());
  gtk_widget_grab_focus(viewW);
  gtk_widget_show_all(s->win);
  gtk_main();

  raiseStop();
  if (watcher.joinable()) watcher.join();
  if (raise) raise->close();
  // Raises queued before the watcher stopped still point at the state: drain them first.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return {};
}

}  // namespace krv
