#include "shell/desktop/desktop_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop/window_state.h"
#include "sys/open_external.h"
#include "wire/embedded_assets.h"

// The window icon rendered from the packaging's SVG at build time, for when the icon theme does
// not have ours (the binary run from the build tree).
extern "C" const unsigned char quon_window_icon_png[];
extern "C" const unsigned long quon_window_icon_png_size;

namespace quon {
namespace {

constexpr const char* kScheme = "quon";
constexpr const char* kPageUri = "quon://app/index.html";
constexpr const char* kOrigin = "quon://app/";

// Clicks on web and mail links that would open a new window (target "_blank", or Ctrl/Shift
// held) go to the system's default handler instead of replacing the page.
constexpr const char* kLinkScript = R"JS(
document.addEventListener('click', function (e) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
  if (!a) return;
  if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
  var url;
  try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
  if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
  e.preventDefault();
  window.webkit.messageHandlers.quonOpenLink.postMessage(url.href);
}, false);
)JS";

// Every window of ours, file dialogs included, shows the application's icon: the installed
// theme's when there is one (it has every size), else the one built in.
void set_default_icon(const std::string& icon_name) {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name.c_str())) {
    gtk_window_set_default_icon_name(icon_name.c_str());
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  bool ok =
      gdk_pixbuf_loader_write(loader, quon_window_icon_png, quon_window_icon_png_size, nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  if (GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    gtk_window_set_default_icon(icon);
  }
  g_object_unref(loader);
}

// The work areas of the monitors, the primary one first (the rules centre a new window on it).
std::vector<WindowRect> monitor_work_areas() {
  std::vector<WindowRect> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return areas;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&areas](GdkMonitor* m) {
    GdkRectangle r{};
    gdk_monitor_get_workarea(m, &r);
    if (r.width > 0 && r.height > 0) areas.push_back({r.x, r.y, r.width, r.height});
  };
  if (primary) add(primary);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (m && m != primary) add(m);
  }
  return areas;
}

// Saves come this long after the last move, resize or state change: a drag sends hundreds of
// configure events, and a window manager reports a maximise as a resize first and the new state
// after, so the geometry is read once things have settled.
constexpr guint kSaveDelayMs = 400;

// What the web view's own context menu may still offer: the editing of a text field or the copy
// of selected text. Its page actions (Back, Reload, which would end the terminals) and the rest
// are not for this window; the terminals have their own menu in the page.
bool editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// Keeps the editing items of the menu; true when nothing is left to show.
bool trim_context_menu(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_is_separator(item) ||
        !editing_action(webkit_context_menu_item_get_stock_action(item))) {
      drop.push_back(item);
    }
  }
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

struct DesktopShell::Impl {
  Bridge& bridge;
  MainLoopQueue& queue;
  GtkWidget* window = nullptr;    // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;  // owned by the window
  GMainLoop* loop = nullptr;
  bool closed = false;
  // The page shown now, as a connection of the bridge: every load of the page is a page of its
  // own (a reload starts from nothing), so a reload ends the previous load's terminals after the
  // grace. 0 while no page is there.
  Bridge::ConnectionId page = 0;

  Impl(Bridge& b, MainLoopQueue& q) : bridge(b), queue(q) {}

  void page_loaded() {
    page_gone();
    page = bridge.page_connected({});
  }
  void page_gone() {
    if (page != 0) bridge.page_disconnected(page);
    page = 0;
  }

  bool from_our_page() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && g_str_has_prefix(uri, kOrigin);
  }

  void deliver(std::vector<PageFrame>& frames) {
    if (closed || !view || page == 0) return;
    std::string script = "window.__quonDeliver&&window.__quonDeliver([";
    std::size_t total = script.size() + 4;
    for (const auto& f : frames) total += f.text.size() + 1;
    script.reserve(total);
    bool any = false;
    for (const auto& f : frames) {
      // Output meant for an earlier load of the page is not this page's.
      if (f.to != OutputFlow::kEveryPage && f.to != page) continue;
      // A script carries text only; this shell's sink frames output as events (see app/run.cpp).
      if (f.binary) continue;
      if (any) script += ',';
      script += f.text;
      any = true;
    }
    if (!any) return;
    script += "])";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // The window goes first: its destroy handler still quits the loop.
  // Native file drops carry local paths, which the page cannot learn from an HTML drop. They go
  // to the page as "window-file-drop" events (in physical pixels, as its drop rule expects).
  bool drag_inside = false;
  void emit_drop(const char* type, int x, int y, const std::vector<std::string>& paths) {
    Json payload = Json::object();
    payload["type"] = type;
    const int scale = view ? gtk_widget_get_scale_factor(GTK_WIDGET(view)) : 1;
    if (x >= 0) {
      payload["position"] = Json{{"x", x * scale}, {"y", y * scale}};
    } else {
      payload["position"] = nullptr;
    }
    payload["paths"] = paths;
    Json frame = Json::object();
    frame["event"] = std::string(contract::kEventWindowFileDrop);
    frame["payload"] = std::move(payload);
    queue.post_event_frame(frame.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  // The view's own drop handling would open the file in place of the page; ours takes over
  // for file lists and leaves every other drag to WebKit.
  void attach_drop_target() {
    GtkWidget* w = GTK_WIDGET(view);
    g_signal_connect(w, "drag-motion",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* ctx, gint x, gint y,
                                    guint time, gpointer data) -> gboolean {
                       auto* self = static_cast<Impl*>(data);
                       if (!carries_uris(widget, ctx)) return FALSE;
                       self->emit_drop(self->drag_inside ? "over" : "enter", x, y, {});
                       self->drag_inside = true;
                       gdk_drag_status(ctx, GDK_ACTION_COPY, time);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(w, "drag-leave",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       if (!self->drag_inside) return;
                       self->drag_inside = false;
                       self->emit_drop("leave", -1, -1, {});
                     }),
                     this);
    g_signal_connect(w, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time,
                                    gpointer) -> gboolean {
                       if (!carries_uris(widget, ctx)) return FALSE;
                       gtk_drag_get_data(widget, ctx,
                                         gdk_atom_intern_static_string("text/uri-list"), time);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(w, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* ctx, gint x, gint y,
                                    GtkSelectionData* sel, guint, guint time, gpointer data) {
                       if (!carries_uris(widget, ctx)) return;
                       auto* self = static_cast<Impl*>(data);
                       std::vector<std::string> paths;
                       if (gchar** uris = gtk_selection_data_get_uris(sel)) {
                         for (gchar** u = uris; *u; ++u) {
                           // Only local files have paths to upload; anything else is left out.
                           if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                             paths.emplace_back(path);
                             g_free(path);
                           }
                         }
                         g_strfreev(uris);
                       }
                       self->drag_inside = false;
                       self->emit_drop("drop", x, y, paths);
                       gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
                       g_signal_stop_emission_by_name(widget, "drag-data-received");
                     }),
                     this);
  }

  static bool carries_uris(GtkWidget* widget, GdkDragContext* ctx) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(list, 0);
    GdkAtom target = gtk_drag_dest_find_target(widget, ctx, list);
    gtk_target_list_unref(list);
    return target != GDK_NONE;
  }

  // The window's geometry, kept in the data folder. `kept` is what the next run opens with: the
  // last geometry seen while the window was neither maximised nor full screen, and whether it is
  // maximised. Written when things settle after a change, and at the end: the process may also be
  // ended by SIGTERM, which closes the window through the destructor.
  std::filesystem::path state_file;
  WindowState kept;
  std::optional<WindowState> written;
  guint save_timer = 0;
  bool save_failed = false;

  void schedule_save() {
    if (save_timer != 0) g_source_remove(save_timer);
    save_timer = g_timeout_add(
        kSaveDelayMs,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->save_timer = 0;
          self->save_now();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Geometries seen between saves: a save comes only once things settle, and by then the window
  // may have been maximised right after a resize.
  NormalGeometry recent;
  guint note_idle = 0;

  WindowRect geometry() const {
    WindowRect r;
    gtk_window_get_size(GTK_WINDOW(window), &r.width, &r.height);
    gtk_window_get_position(GTK_WINDOW(window), &r.x, &r.y);
    return r;
  }

  std::optional<GdkWindowState> window_state() const {
    if (closed || !window) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return std::nullopt;
    return gdk_window_get_state(gdk);
  }

  // After a configure event has been handled, so that GTK reports the new geometry.
  void schedule_note() {
    if (note_idle != 0) return;
    note_idle = g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->note_idle = 0;
          const auto st = self->window_state();
          if (st && !(*st & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED |
                             GDK_WINDOW_STATE_FULLSCREEN))) {
            self->recent.seen(self->geometry());
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void capture() {
    const auto st = window_state();
    if (!st) return;
    // A minimised window's position is the window manager's business, not the user's choice.
    if (*st & GDK_WINDOW_STATE_ICONIFIED) return;
    kept.maximized = (*st & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    const WindowRect now = geometry();
    if (*st & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
      if (auto before = recent.before_maximised(now.width, now.height)) kept.normal = *before;
      return;
    }
    kept.normal = now;
    recent.seen(now);
  }

  void save_now() {
    if (save_timer != 0) {
      g_source_remove(save_timer);
      save_timer = 0;
    }
    capture();
    if (written == kept) return;
    auto saved = save_window_state(state_file, kept);
    if (!saved.ok()) {
      // Not fatal: the window opens as before next time. Said once, not at every move.
      if (!save_failed) {
        std::fprintf(stderr, "quon-ssh: the window's size was not saved: %s\n",
                     saved.error().display().c_str());
      }
      save_failed = true;
      return;
    }
    written = kept;
  }

  ~Impl() {
    save_now();
    if (note_idle != 0) g_source_remove(note_idle);
    if (window && !closed) gtk_widget_destroy(window);
    if (loop) g_main_loop_unref(loop);
  }
};

bool desktop_available() {
  return gtk_init_check(nullptr, nullptr);
}

DesktopShell::DesktopShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopShell::~DesktopShell() = default;

void* DesktopShell::native_window() const {
  return impl_->closed ? nullptr : impl_->window;
}

void DesktopShell::run() {
  if (!impl_->closed) g_main_loop_run(impl_->loop);
}

void DesktopShell::quit() {
  g_main_loop_quit(impl_->loop);
}

std::unique_ptr<DesktopShell> DesktopShell::create(const DesktopIdentity& id, Bridge& bridge,
                                                   MainLoopQueue& queue,
                                                   const std::string& data_folder) {
  auto impl = std::make_unique<Impl>(bridge, queue);
  Impl* raw = impl.get();
  // The application id names the launcher entry: Wayland task bars match the window to it by
  // the program name, X11 ones by WM_CLASS, whose two halves come from these two.
  g_set_prgname(id.app_id.c_str());
  gdk_set_program_class(id.app_id.c_str());
  g_set_application_name(id.title.c_str());
  set_default_icon(id.app_id);
  impl->loop = g_main_loop_new(nullptr, FALSE);

  // Web storage (the page's server list and settings) lives under the data folder.
  std::string base = data_folder + "/webview";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(),
                                      "base-cache-directory", (base + "/cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(
      ctx, kScheme,
      +[](WebKitURISchemeRequest* req, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(req);
        if (path.empty() || path == "/") path = "/index.html";
        auto asset = find_embedded_asset(path);
        if (!asset) {
          GError* err =
              g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
          webkit_uri_scheme_request_finish_error(req, err);
          g_error_free(err);
          return;
        }
        GInputStream* stream = g_memory_input_stream_new_from_data(
            asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
        std::string mime(asset->mime.substr(0, asset->mime.find(';')));
        webkit_uri_scheme_request_finish(req, stream, static_cast<gint64>(asset->bytes.size()),
                                         mime.c_str());
        g_object_unref(stream);
      },
      nullptr, nullptr);
  // Web Crypto and web storage need a secure context.
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* link_script =
      webkit_user_script_new(kLinkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, link_script);
  webkit_user_script_unref(link_script);

  // Calls answer through the message's own reply: about 0.1 ms per round trip.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "quon", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::quon",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     auto* self = static_cast<Impl*>(data);
                     if (!self->from_our_page() || !jsc_value_is_string(value)) {
                       webkit_script_message_reply_return_error_message(reply, "refused");
                       return TRUE;
                     }
                     g_autofree char* text = jsc_value_to_string(value);
                     JSCContext* js = jsc_value_get_context(value);
                     g_object_ref(js);
                     webkit_script_message_reply_ref(reply);
                     bool will_answer = self->bridge.handle_frame(
                         text, self->page, [reply, js](std::string frame) {
                           JSCValue* v = jsc_value_new_string(js, frame.c_str());
                           webkit_script_message_reply_return_value(reply, v);
                           g_object_unref(v);
                           webkit_script_message_reply_unref(reply);
                           g_object_unref(js);
                         });
                     if (!will_answer) {
                       // An ack needs no answer, but the page's promise must still settle.
                       JSCValue* v = jsc_value_new_null(js);
                       webkit_script_message_reply_return_value(reply, v);
                       g_object_unref(v);
                       webkit_script_message_reply_unref(reply);
                       g_object_unref(js);
                     }
                     return TRUE;
                   }),
                   raw);
  webkit_user_content_manager_register_script_message_handler(ucm, "quonOpenLink");
  g_signal_connect(ucm, "script-message-received::quonOpenLink",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
                     JSCValue* v = webkit_javascript_result_get_js_value(r);
                     if (!jsc_value_is_string(v)) return;
                     g_autofree char* uri = jsc_value_to_string(v);
                     open_externally(uri);
                   }),
                   nullptr);

  impl->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                   ucm, "is-controlled-by-automation", id.automation, nullptr));
  if (id.automation) {
    // The driver's session gets the one window there is; it never opens others.
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(
        ctx, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "quon-ssh");
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return static_cast<Impl*>(d)->view;
                           }),
                           data);
        }),
        raw);
  }
  g_object_unref(ucm);
  g_object_unref(ctx);

  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The terminals' paste reads the clipboard with the page's paste command, which WebKit runs only
  // with this setting; the asynchronous clipboard waits on a permission that never comes for text
  // from other programs. The view only ever shows our own page (decide-policy), so no other page
  // gains the clipboard through it.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(impl->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(nav);
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     const char* uri = webkit_uri_request_get_uri(req);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
                         g_str_has_prefix(uri, kOrigin)) {
                       webkit_policy_decision_use(decision);
                       return TRUE;
                     }
                     // Anything else never loads in the window; a link the user clicked goes to the
                     // browser.
                     if (uri && webkit_navigation_action_is_user_gesture(action))
                       open_externally(uri);
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(
      impl->view, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer) -> gboolean { return trim_context_menu(menu) ? TRUE : FALSE; }),
      nullptr);
  // Where the page falls back to the asynchronous clipboard, WebKit asks before it reads text
  // another program put there. Only our own page is let read it: nothing else ever loads in the
  // window (decide-policy), and the check holds even if something did. Every other permission
  // (camera, location, notifications...) is refused: the page asks for none.
  g_signal_connect(
      impl->view, "permission-request",
      G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && self->from_our_page()) {
          webkit_permission_request_allow(request);
        } else {
          webkit_permission_request_deny(request);
        }
        return TRUE;
      }),
      raw);
  g_signal_connect(impl->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
                     // A (re)loaded page has seen none of the output sent so far.
                     if (ev == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->page_loaded();
                   }),
                   raw);
  g_signal_connect(impl->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                  gpointer data) { static_cast<Impl*>(data)->page_gone(); }),
                   raw);

  impl->attach_drop_target();
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(impl->window, id.label.c_str());
  gtk_window_set_title(GTK_WINDOW(impl->window), id.title.c_str());
  GdkGeometry min_size{};
  min_size.min_width = id.min_width;
  min_size.min_height = id.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl->window), nullptr, &min_size, GDK_HINT_MIN_SIZE);
  // As it was left, or the first-run size centred; applied before the window is shown, so it
  // opens there instead of jumping.
  impl->state_file = std::filesystem::path(data_folder) / kWindowStateFileName;
  const std::optional<WindowState> stored = load_window_state(impl->state_file);
  const WindowPlacement place = place_window(stored, monitor_work_areas(),
                                             {id.width, id.height, id.min_width, id.min_height});
  gtk_window_set_default_size(GTK_WINDOW(impl->window), place.width, place.height);
  if (place.x && place.y) gtk_window_move(GTK_WINDOW(impl->window), *place.x, *place.y);
  if (place.maximized) gtk_window_maximize(GTK_WINDOW(impl->window));
  impl->kept = {{place.x.value_or(0), place.y.value_or(0), place.width, place.height},
                place.maximized};
  impl->written = stored;
  g_signal_connect_swapped(impl->window, "configure-event",
                           G_CALLBACK(+[](Impl* self, GdkEvent*) -> gboolean {
                             self->schedule_note();
                             self->schedule_save();
                             return FALSE;
                           }),
                           raw);
  g_signal_connect_swapped(impl->window, "window-state-event",
                           G_CALLBACK(+[](Impl* self, GdkEvent*) -> gboolean {
                             self->schedule_save();
                             return FALSE;
                           }),
                           raw);
  // A close by the user: the geometry is read while the window still has it.
  g_signal_connect_swapped(impl->window, "delete-event",
                           G_CALLBACK(+[](Impl* self, GdkEvent*) -> gboolean {
                             self->save_now();
                             return FALSE;
                           }),
                           raw);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->closed = true;
                     self->view = nullptr;
                     self->page_gone();
                     g_main_loop_quit(self->loop);
                   }),
                   raw);
  queue.set_event_delivery([raw](std::vector<PageFrame>& frames) { raw->deliver(frames); });
  // Benchmark builds can open the page in its self-measuring mode.
  const char* bench = std::getenv("QUON_BENCH_PAGE");
  webkit_web_view_load_uri(impl->view,
                           bench ? (std::string(kPageUri) + "#bench").c_str() : kPageUri);
  gtk_widget_show_all(impl->window);
  return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(impl)));
}

}  // namespace quon
