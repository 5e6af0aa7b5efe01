#include "platform/gui/window.hpp"

#include <system_error>
#include <utility>

#include "platform/gui/glib_ptr.hpp"
#include "platform/gui/desktop.hpp"
#include "platform/gui/internal.hpp"

namespace wsh {

namespace {

// The web view's pattern for the pages of an origin. Its patterns have no
// port: a development server's "http://localhost:5173" becomes
// "http://localhost/*", and navigation, which admits only the app origin
// itself, keeps pages of other ports out of the main frame.
std::string origin_pattern(const std::string& origin) {
  const std::size_t authority = origin.find("://") + 3;
  const std::size_t port = origin.rfind(':');
  const bool has_port = port != std::string::npos && port >= authority && origin.back() != ']';
  return (has_port ? origin.substr(0, port) : origin) + "/*";
}

UserScriptPtr page_script(const std::string& source, const App::Impl& app) {
  // Only pages of the app origin, main frame only, before the page's scripts.
  std::string pattern = origin_pattern(app.origin);
  const gchar* allow[] = {pattern.c_str(), nullptr};
  return UserScriptPtr(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
}

void add_script(WebKitUserContentManager* manager, const std::string& source, const App::Impl& app) {
  webkit_user_content_manager_add_script(manager, page_script(source, app).get());
}

}  // namespace

GObjectPtr<GdkPixbuf> pixbuf_from_rgba(const std::vector<unsigned char>& rgba, int width, int height) {
  GBytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
  return GObjectPtr<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4));
}

WebKitWebContext* shared_web_context(App::Impl& app) {
  if (app.web_context) return app.web_context.get();
  std::error_code ec;
  std::filesystem::create_directories(app.storage_dir / "data", ec);
  std::filesystem::create_directories(app.storage_dir / "cache", ec);
  std::filesystem::permissions(app.storage_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  std::string data_dir = (app.storage_dir / "data").string();
  std::string cache_dir = (app.storage_dir / "cache").string();
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  app.web_context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitWebContext* context = app.web_context.get();
  load_web_extensions(context, app);
  register_app_scheme(context, app);
  watch_downloads(context, app);
  return context;
}

void warm_up_web_process(const AppHandle& app) {
  if (!app || !app->on_main_thread()) return;
  App::Impl& a = app->impl();
  if (a.warm_view || !a.windows.empty() || a.exiting) return;
  WebKitWebContext* context = shared_web_context(a);
  a.warm_view.reset(WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr))));
  webkit_web_view_load_uri(a.warm_view.get(), "about:blank");
}

// ---- Window ----

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const { return impl_->label; }
GtkWindow* Window::gtk_window() const { return impl_->window; }
WebKitWebView* Window::web_view() const { return impl_->view; }
bool Window::is_open() const { return impl_->window != nullptr; }

void Window::present() {
  if (impl_->window == nullptr) return;
  gtk_widget_show(GTK_WIDGET(impl_->window));
  gtk_window_present(impl_->window);
  if (impl_->view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
}

void Window::set_title(const std::string& title) {
  if (impl_->window != nullptr) gtk_window_set_title(impl_->window, title.c_str());
}

Result<Unit> Window::set_icon(const std::vector<unsigned char>& rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) {
    return Error{"icon: expected " + std::to_string(std::max(width, 0) * std::max(height, 0) * 4) +
                 " bytes of RGBA, got " + std::to_string(rgba.size())};
  }
  if (impl_->window == nullptr) return Error{"window " + impl_->label + " is closed"};
  gtk_window_set_icon(impl_->window, pixbuf_from_rgba(rgba, width, height).get());
  return Unit{};
}

void Window::close() {
  if (impl_->window != nullptr) gtk_window_close(impl_->window);
}

// ---- WindowBuilder ----

WindowBuilder::WindowBuilder(std::string label, std::string page)
    : label_(std::move(label)), page_(std::move(page)) {}

WindowBuilder& WindowBuilder::title(std::string title) {
  title_ = std::move(title);
  return *this;
}

WindowBuilder& WindowBuilder::inner_size(int width, int height) {
  size_ = {width, height};
  return *this;
}

WindowBuilder& WindowBuilder::min_inner_size(int width, int height) {
  min_size_ = {width, height};
  return *this;
}

WindowBuilder& WindowBuilder::initialization_script(std::string js) {
  scripts_.push_back(std::move(js));
  return *this;
}

Result<std::shared_ptr<Window>> WindowBuilder::build(const AppHandle& app) const {
  if (!app) return Error{"no application"};
  if (!app->on_main_thread()) return Error{"windows are built on the main thread"};
  App::Impl& a = app->impl();
  if (a.exiting) return Error{"the app is exiting"};
  if (label_.empty()) return Error{"a window needs a label"};
  if (a.windows.contains(label_)) return Error{"a window labelled " + label_ + " exists already"};

  WebKitWebContext* context = shared_web_context(a);
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  if (!a.config.global_object.empty()) {
    connect_bridge_messages(manager.get(), a, label_);
    add_script(manager.get(), bridge_script(a.config), a);
    for (const Component& component : a.components) {
      if (!component.page_script.empty()) add_script(manager.get(), component_script(component, a.config), a);
    }
  }
  add_script(manager.get(), desktop_page_script(), a);
  for (const std::string& script : scripts_) add_script(manager.get(), script, a);

  // The first window takes over the web process started ahead of it (and so
  // its web context, which a related view may not be given again).
  GObjectPtr<WebKitWebView> warm(std::move(a.warm_view));
  auto* view = WEBKIT_WEB_VIEW(warm ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager.get(),
                                                   "related-view", warm.get(), nullptr)
                                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "user-content-manager", manager.get(), nullptr));
  if (warm) gtk_widget_destroy(GTK_WIDGET(warm.get()));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GtkWidget* gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(gtk), (title_ ? *title_ : a.config.product_name).c_str());
  int width = size_.first;
  int height = size_.second;
  if (min_size_) {
    gtk_widget_set_size_request(GTK_WIDGET(view), min_size_->first, min_size_->second);
    width = std::max(width, min_size_->first);
    height = std::max(height, min_size_->second);
  }
  gtk_window_set_default_size(GTK_WINDOW(gtk), width, height);
  gtk_container_add(GTK_CONTAINER(gtk), GTK_WIDGET(view));
  connect_view_signals(view, gtk, a, label_);

  auto impl = std::make_unique<Window::Impl>();
  impl->label = label_;
  impl->app = a.self;
  impl->window = GTK_WINDOW(gtk);
  impl->view = view;
  auto window = std::make_shared<Window>(std::move(impl));
  a.windows.emplace(label_, window);

  std::string page = page_;
  while (page.starts_with('/')) page.erase(0, 1);
  webkit_web_view_load_uri(view, (a.origin + "/" + page).c_str());
  gtk_widget_show_all(gtk);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return window;
}

}  // namespace wsh
