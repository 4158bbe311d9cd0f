/*
 * Implements the shell declared in window.hpp on GTK 3 and WebKitGTK. run() creates the
 * GtkApplication; its startup signal builds the one window and its web view and then runs the
 * setup step, and its activate signal shows or re-presents that window. serve() answers the view's
 * app scheme from the embedded files. message() turns each script message on the "tlw" channel
 * into a Reply, whose shared State holds the WebKit reply until one answer is posted to the main
 * loop. Work from other threads, including replies and emitted events, reaches GTK only through
 * run_on_main's idle callbacks.
 */
#include "platform/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/folder_chooser.hpp"
#include "platform/page_memory.hpp"
#include "base/util.hpp"

#ifndef TLW_PAGE_EXTENSIONS
// Builds that do not define the extensions folder pass an empty text to page_extensions_dir.
#define TLW_PAGE_EXTENSIONS ""
#endif

namespace window {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Replies

// Owns the WebKit reply (and the JS context answers are made in) until the
// answer is handed to the main thread.
struct Reply::State {
  // The constructor takes a reference to each, and deliver() releases them on the main thread;
  // send() hands both pointers over and leaves them null.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  // Set by whichever of send() or the destructor comes first, so exactly one answer is delivered
  // even when copies of the Reply answer from several threads at once.
  std::atomic<bool> done{false};

  State(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~State() {
    // When the last Reply copy goes without an answer, the call is rejected rather than left
    // waiting, and the references still held here travel with that rejection.
    if (!done.exchange(true)) {
      deliver(reply, context, json{{"error", "The request was not answered"}}.dump());
    }
  }

  // Hands the answer text and the references to the main thread.
  static void deliver(WebKitScriptMessageReply* r, JSCContext* c, std::string text) {
    // The WebKit and JavaScriptCore objects are touched only inside this main-thread task, which
    // also drops the references the State took once the value has been returned.
    Shell::run_on_main([r, c, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  void send(std::string text) {
    // A second answer finds done already true and is dropped.
    if (done.exchange(true)) return;
    deliver(std::exchange(reply, nullptr), std::exchange(context, nullptr), std::move(text));
  }
};

// Example: v = [1,2] gives {"ok":[1,2]}; an indent of -1 writes it with no spaces or newlines.
std::string ok_text(const json& v) {
  // Written around the value's text: wrapping the value in another object
  // copied it first, which cost more than the writing for a long list. A
  // stored text that is not UTF-8 is shown with its bad bytes replaced, never
  // answered with the writer's own message.
  std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  text.insert(0, "{\"ok\":");
  text += '}';
  return text;
}

void Reply::value(const json& v) const {
  std::string text;
  try {
    text = ok_text(v);
  } catch (const json::exception& e) {
    // If writing the value still throws a JSON exception, the call is rejected with that
    // exception's text instead.
    return error(e.what());
  }
  s_->send(std::move(text));
}

void Reply::error(std::string_view sentence) const {
  // A sentence that is not UTF-8 is still delivered, with its bad bytes replaced.
  s_->send(json{{"error", std::string(sentence)}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

// ---------------------------------------------------------------------------
// Painting

bool cpu_painting(const std::filesystem::path& dri) {
  // A missing or unreadable folder sets ec, so the loop never runs and the answer is CPU painting;
  // a folder holding only card0 answers true, and one holding renderD128 answers false.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

void choose_painting() {
  constexpr const char* kCpu = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  // The getenv check and setenv's overwrite flag of 0 both leave a value the user already set
  // untouched.
  if (std::getenv(kCpu) == nullptr && cpu_painting("/dev/dri")) setenv(kCpu, "1", 0);
}

// ---------------------------------------------------------------------------
// The shell

struct Shell::Impl {
  Settings settings;
  CommandHandler handler;
  std::function<void()> ready;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Kept current by window-state-event, so reopen and later activates leave a minimised window
  // minimised instead of presenting it.
  bool iconified = false;
  // False until the first activate, the only one that shows the whole widget tree.
  bool started = false;
  // A nonzero value set by quit() or by a failed setup step replaces g_application_run's own exit
  // code.
  int status = 0;

  static Impl* from(gpointer p) { return static_cast<Impl*>(p); }

  void build_window();
  WebKitWebView* build_view();
  void serve(WebKitURISchemeRequest* req) const;
  void message(JSCValue* msg, WebKitScriptMessageReply* reply);
};

namespace {

// Answers "" when the property is missing or is not a string, so a payload sent as an object
// rather than as JSON text arrives empty.
std::string js_string(JSCValue* obj, const char* key) {
  std::string out;
  JSCValue* v = jsc_value_object_get_property(obj, key);
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

void finish_not_found(WebKitURISchemeRequest* req, const std::string& why) {
  // The request fails with a not-found error, which the page sees as a failed load.
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

bool own_page(const char* uri) {
  const std::string prefix = std::string(kOrigin) + "/";
  return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

void Shell::Impl::serve(WebKitURISchemeRequest* req) const {
  const char* path = webkit_uri_scheme_request_get_path(req);
  // A request without a path is looked up as the root.
  const assets::Asset* a = assets::find(settings.files, path ? path : "/");
  if (!a) return finish_not_found(req, std::string("Not found: ") + (path ? path : ""));
  std::string body;
  try {
    // inflate can throw; the error is answered as not-found with its text rather than escaping
    // into WebKit's callback.
    body = assets::inflate(*a);
  } catch (const std::exception& e) {
    return finish_not_found(req, e.what());
  }
  // g_bytes_new copies the body, so the stream stays valid after body goes out of scope.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, a->mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every embedded file carries the configured CSP, and nosniff keeps the engine on the declared
  // MIME type.
  soup_message_headers_append(headers, "Content-Security-Policy", settings.csp.c_str());
  soup_message_headers_append(headers, "Content-Type", a->mime);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void Shell::Impl::message(JSCValue* msg, WebKitScriptMessageReply* reply) {
  // The Reply is built before any check so every path answers the page exactly once; if the
  // handler keeps no copy, the State's destructor rejects the call when r goes out of scope.
  Reply r(std::make_shared<Reply::State>(reply, jsc_value_get_context(msg)));
  std::string name, payload;
  if (jsc_value_is_object(msg)) {
    name = js_string(msg, "cmd");
    payload = js_string(msg, "payload");
  }
  // A message that is not an object, or that has no string "cmd", ends here.
  if (name.empty()) return r.error("A call to the application must name a command");
  if (!handler) return r.error("Command " + name + " not found");
  try {
    // The handler runs on the main thread and may keep a copy of r to answer later from another
    // thread.
    handler(name, std::move(payload), r);
  } catch (const std::exception& e) {
    r.error(e.what());
  }
}

WebKitWebView* Shell::Impl::build_view() {
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", settings.web_data_dir.c_str(),
                                      "base-cache-directory", settings.web_cache_dir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  // The page's process keeps the memory it frees for a while (platform/page_memory.hpp).
  std::error_code ec;
  // The running program's path, read through /proc; when that read fails, no extensions folder is
  // set.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path ext = page_extensions_dir(exe, TLW_PAGE_EXTENSIONS);
    if (!ext.empty()) webkit_web_context_set_web_extensions_directory(ctx, ext.c_str());
  }
  webkit_web_context_register_uri_scheme(
      ctx, "app", [](WebKitURISchemeRequest* req, gpointer self) { from(self)->serve(req); }, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // Marking app as secure and CORS-enabled lets the page use features that need a secure origin
  // and fetch its own files.
  webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "app");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The "::tlw" detail matches the handler name registered below; returning TRUE tells WebKit the
  // reply will be answered, here through the Reply made in message().
  g_signal_connect(ucm, "script-message-with-reply-received::tlw",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     from(self)->message(msg, reply);
                     return TRUE;
                   }),
                   this);
  // nullptr registers the handler in the page's default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tlw", nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  // The view holds its own references to the context and the content manager.
  g_object_unref(ctx);
  g_object_unref(ucm);
  // Until the page paints, the view shows the page's own ground, not white.
  const GdkRGBA ground{0xf7 / 255.0, 0xf8 / 255.0, 0xfa / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &ground);
  WebKitSettings* ws = webkit_web_view_get_settings(view);
  // Developer tools and script-opened windows are both turned off.
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);

  // The page never leaves its own origin and opens no windows.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // Requests for new windows are refused outright.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     // Other decision types, such as responses, get WebKit's default handling.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     WebKitNavigationAction* nav = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     // Navigations inside kOrigin proceed; every other target is ignored, so links
                     // and redirects to other schemes or hosts do nothing.
                     if (own_page(webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav))))
                       return FALSE;
                     webkit_policy_decision_ignore(d);
                     return TRUE;
                   }),
                   nullptr);
  // A crashed page process comes back with the page reloaded.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                     // Only a crash triggers the reload; a process that ends for any other reason
                     // leaves the view as it is.
                     if (reason == WEBKIT_WEB_PROCESS_CRASHED) webkit_web_view_reload(v);
                   }),
                   nullptr);
  return view;
}

void Shell::Impl::build_window() {
  if (settings.icon_size > 0 &&
      settings.icon_rgba.size() == size_t(settings.icon_size) * settings.icon_size * 4) {
    GBytes* px = g_bytes_new(settings.icon_rgba.data(), settings.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, settings.icon_size,
                                                settings.icon_size, settings.icon_size * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(px);
  }

  window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Adding the window ties it to the application, which then counts it among its windows.
  gtk_application_add_window(app, window);
  gtk_window_set_title(window, settings.main.title.c_str());
  gtk_window_set_default_size(window, settings.main.width, settings.main.height);
  GdkGeometry geo{};
  geo.min_width = settings.main.min_width;
  geo.min_height = settings.main.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geo, GDK_HINT_MIN_SIZE);

  // Closing hides the window; the application keeps running.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     // Returning TRUE stops the default handler, so the window and its web view
                     // survive and can be shown again.
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     // Only the minimised bit of the new state is recorded; returning FALSE lets
                     // GTK's own handling continue.
                     from(self)->iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   this);

  view = build_view();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, (std::string(kOrigin) + "/" + settings.main.page).c_str());
}

Shell::Shell(Settings settings) : impl_(std::make_unique<Impl>()) { impl_->settings = std::move(settings); }

Shell::~Shell() {
  if (impl_->app) g_object_unref(impl_->app);
}

void Shell::on_command(CommandHandler h) { impl_->handler = std::move(h); }
void Shell::on_ready(std::function<void()> f) { impl_->ready = std::move(f); }

int Shell::run(int argc, char** argv) {
  // gtk_init_check may rewrite argc and argv, removing the options GTK consumes.
  if (!gtk_init_check(&argc, &argv)) throw util::Error("cannot open the display");
  g_set_prgname(impl_->settings.app_id.c_str());
  g_set_application_name(impl_->settings.product.c_str());
  // One instance per app_id per user: a second launch forwards its activate to the running
  // instance, and its own run then returns.
  impl_->app = gtk_application_new(impl_->settings.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);

  // Ready: the window "main" first, then the setup step.
  g_signal_connect(impl_->app, "startup", G_CALLBACK(+[](GApplication* app, gpointer self) {
                     Impl* im = Impl::from(self);
                     // startup fires only in the primary instance, so the window and view are
                     // built once.
                     im->build_window();
                     if (!im->ready) return;
                     try {
                       im->ready();
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "Tallowmere could not finish starting: %s\n", e.what());
                       im->status = 1;
                       // Quitting from inside startup ends g_application_run, and status 1 becomes
                       // run's result.
                       g_application_quit(app);
                     }
                   }),
                   impl_.get());
  // Activate: the first launch shows the window; later ones (a second launch
  // of the program) are the platform's reopen.
  g_signal_connect(impl_->app, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     Impl* im = Impl::from(self);
                     // An activate that arrives before the window exists does nothing.
                     if (!im->window) return;
                     if (!im->started) {
                       im->started = true;
                       // show_all on the first activate makes the view and the other children
                       // visible; later activates show only the window itself.
                       gtk_widget_show_all(GTK_WIDGET(im->window));
                       gtk_window_present(im->window);
                       return;
                     }
                     gtk_widget_show(GTK_WIDGET(im->window));
                     // Same rule as reopen(): a minimised window is shown but stays minimised.
                     if (!im->iconified) gtk_window_present(im->window);
                   }),
                   impl_.get());

  // GApplication reads only the program name from the arguments.
  int code = g_application_run(G_APPLICATION(impl_->app), argc > 0 ? 1 : 0, argv);
  // A status from quit() or from a failed setup step wins over the loop's own code.
  return impl_->status != 0 ? impl_->status : code;
}

void Shell::quit(int status) {
  // Stored before the loop is asked to end, so run() answers this status.
  impl_->status = status;
  if (impl_->app) g_application_quit(G_APPLICATION(impl_->app));
}

void Shell::show_main() {
  if (!impl_->window) return;
  gtk_widget_show(GTK_WIDGET(impl_->window));
  // Unlike reopen(), this also unminimises the window.
  gtk_window_deiconify(impl_->window);
  gtk_window_present(impl_->window);
}

void Shell::reopen() {
  if (!impl_->window) return;
  gtk_widget_show(GTK_WIDGET(impl_->window));
  if (!impl_->iconified) gtk_window_present(impl_->window);
}

void Shell::hide_main() {
  if (impl_->window) gtk_widget_hide(GTK_WIDGET(impl_->window));
}

namespace {

struct PrintJob {
  // Carries the reply and any text from the "failed" signal until "finished" decides the answer.
  Reply reply;
  std::string error;
};

}  // namespace

void Shell::print(Reply reply) {
  WebKitWebView* view = impl_->view;
  GtkWindow* parent = impl_->window;
  // Without a view the call is rejected at once.
  if (!view) return reply.error("There is no page to print");
  // The dialog runs its own loop: start it from the main loop, not from
  // inside the page's call.
  run_on_main([view, parent, reply] {
    WebKitPrintOperation* op = webkit_print_operation_new(view);
    // Allocated on the heap because the job must outlive this task; it is freed either in
    // "finished" or on cancel.
    auto* job = new PrintJob{reply, {}};
    g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* err, gpointer j) {
                       // A failure without a message still leaves a non-empty text, so "finished"
                       // rejects the call.
                       static_cast<PrintJob*>(j)->error =
                           err && err->message ? err->message : "Printing failed";
                     }),
                     job);
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer j) {
                       auto* pj = static_cast<PrintJob*>(j);
                       if (pj->error.empty()) {
                         // An empty error at "finished" means printing went through, and the page
                         // gets null.
                         pj->reply.value(nullptr);
                       } else {
                         pj->reply.error(pj->error);
                       }
                       delete pj;
                       // Drops the reference created by webkit_print_operation_new.
                       g_object_unref(o);
                     }),
                     job);
    // A cancelled dialog is answered as a success with null; the handlers are disconnected first
    // so that no later signal reaches the job freed here.
    if (webkit_print_operation_run_dialog(op, parent) == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
      g_signal_handlers_disconnect_by_data(op, job);
      job->reply.value(nullptr);
      delete job;
      g_object_unref(op);
    }
  });
}

void Shell::pick_folder(const std::string& payload, Reply reply) {
  // With allow_exceptions false, bad JSON becomes a discarded value that is not an object, so any
  // payload that fails these checks starts with no folder.
  json p = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  std::string start;
  if (p.is_object() && p.contains("start") && p["start"].is_string()) start = p["start"].get<std::string>();
  GtkWindow* parent = impl_->window;
  // Opened from the main loop, not from inside the page's call.
  run_on_main([parent, start, reply] {
    folder_chooser::choose(parent, "Choose a folder", start, [reply](std::optional<std::string> path) {
      if (path) {
        // Choosing /srv/data answers {"path":"/srv/data"}.
        reply.value(json{{"path", *path}});
      } else {
        reply.value(nullptr);
      }
    });
  });
}

void Shell::run_on_main(std::function<void()> f) {
  // The callable goes on the heap because the idle source outlives this call; the destroy notify
  // frees it whether the callback ran or the source was removed unrun.
  auto* heap = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Removing the source after one call makes each queued function run at most once.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void Shell::emit(std::string_view event, const json& payload) {
  // ASCII-only JSON is also valid script source.
  std::string js = "window.__tlwEmit&&window.__tlwEmit(" + json(std::string(event)).dump(-1, ' ', true) +
                   "," + payload.dump(-1, ' ', true, json::error_handler_t::replace) + ")";
  Impl* im = impl_.get();
  run_on_main([im, js = std::move(js)] {
    // The script runs on the main thread, and an event sent before the view exists is dropped.
    if (im->view)
      webkit_web_view_evaluate_javascript(im->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
  });
}

GtkApplication* Shell::application() const { return impl_->app; }
GtkWindow* Shell::main_window() const { return impl_->window; }
WebKitWebView* Shell::web_view() const { return impl_->view; }
const Settings& Shell::settings() const { return impl_->settings; }

}  // namespace window
