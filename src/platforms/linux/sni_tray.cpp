// The Linux tray: a StatusNotifierItem on the session's D-Bus, its menu exported as
// com.canonical.dbusmenu, which is what desktops' notification areas read. libsystemd's sd-bus is
// opened at run time (like the X libraries), so that the agent and its package need no D-Bus
// library on a server: without it there is no tray, and the user agent works on.
#include "platforms/linux/sni_tray.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platforms/process.hpp"
#include "support/log.hpp"

namespace tamber::platforms::tray {
namespace {

spdlog::logger& logger() { return log::channel("platforms.linux.tray"); }

// The sd-bus calls the tray makes, from libsystemd.so.0.
struct SdBus {
  void* handle = nullptr;
  decltype(&sd_bus_open_user) open_user = nullptr;
  decltype(&sd_bus_flush_close_unref) close = nullptr;
  decltype(&sd_bus_request_name) request_name = nullptr;
  decltype(&sd_bus_add_object_vtable) add_vtable = nullptr;
  decltype(&sd_bus_process) process = nullptr;
  decltype(&sd_bus_wait) wait = nullptr;
  decltype(&sd_bus_call_method) call_method = nullptr;
  decltype(&sd_bus_error_free) error_free = nullptr;
  decltype(&sd_bus_message_append) append = nullptr;
  decltype(&sd_bus_message_append_array) append_array = nullptr;
  decltype(&sd_bus_message_open_container) open = nullptr;
  decltype(&sd_bus_message_close_container) close_container = nullptr;
  decltype(&sd_bus_message_read) read = nullptr;
  decltype(&sd_bus_message_skip) skip = nullptr;
  decltype(&sd_bus_message_enter_container) enter = nullptr;
  decltype(&sd_bus_message_exit_container) exit = nullptr;
  decltype(&sd_bus_message_new_method_return) new_return = nullptr;
  decltype(&sd_bus_send) send = nullptr;
  decltype(&sd_bus_message_unref) unref = nullptr;
  decltype(&sd_bus_reply_method_return) reply = nullptr;
  decltype(&sd_bus_match_signal) match_signal = nullptr;
  decltype(&sd_bus_slot_unref) slot_unref = nullptr;
  decltype(&sd_bus_set_method_call_timeout) set_call_timeout = nullptr;  // optional (systemd 240)

  bool load() {
    handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    bool all = true;
    const auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      all = all && fn;
    };
    get(open_user, "sd_bus_open_user");
    get(close, "sd_bus_flush_close_unref");
    get(request_name, "sd_bus_request_name");
    get(add_vtable, "sd_bus_add_object_vtable");
    get(process, "sd_bus_process");
    get(wait, "sd_bus_wait");
    get(call_method, "sd_bus_call_method");
    get(error_free, "sd_bus_error_free");
    get(append, "sd_bus_message_append");
    get(append_array, "sd_bus_message_append_array");
    get(open, "sd_bus_message_open_container");
    get(close_container, "sd_bus_message_close_container");
    get(read, "sd_bus_message_read");
    get(skip, "sd_bus_message_skip");
    get(enter, "sd_bus_message_enter_container");
    get(exit, "sd_bus_message_exit_container");
    get(new_return, "sd_bus_message_new_method_return");
    get(send, "sd_bus_send");
    get(unref, "sd_bus_message_unref");
    get(reply, "sd_bus_reply_method_return");
    get(match_signal, "sd_bus_match_signal");
    get(slot_unref, "sd_bus_slot_unref");
    const bool required = all;
    get(set_call_timeout, "sd_bus_set_method_call_timeout");
    return required;
  }
};

const SdBus* loaded_sd_bus() {
  static const SdBus* loaded = [] {
    auto* b = new SdBus;
    if (b->load()) return static_cast<const SdBus*>(b);
    delete b;
    return static_cast<const SdBus*>(nullptr);
  }();
  return loaded;
}

// The start of a vtable without the version mark SD_BUS_VTABLE_START refers to (a symbol of the
// library, which is opened only at run time): sd-bus then reads it as a table without
// parameter names, which these tables are.
#define TRAY_VTABLE_START \
  { .type = _SD_BUS_VTABLE_START, .flags = 0, .x = {.start = {.element_size = sizeof(sd_bus_vtable)}} }

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";

std::string program_dir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

class SniTray final : public Tray {
 public:
  SniTray(Session session, std::optional<Addresses> addresses) : session_(std::move(session)), addresses_(std::move(addresses)) {}

  bool start() override {
    logger().debug("Starting Linux tray with environment:");
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"}) {
      const char* value = std::getenv(name);
      logger().debug("  {}: {}", name, value ? value : "Not set");
    }
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (std::getenv("WAYLAND_DISPLAY") || (type && std::string_view(type) == "wayland"))
      logger().warn("On Wayland the desktop's notification area may show the tray icon only in part");
    b_ = loaded_sd_bus();
    if (!b_) {
      logger().error("No tray implementation available");
      return false;
    }
    try {
      icon_ = icon_image();
      if (b_->open_user(&bus_) < 0 || !bus_) {
        logger().error("Error starting tray: no session bus");
        return false;
      }
      // A watcher that does not answer holds the tray's thread (and so the user agent's stop)
      // two seconds at most, not the library's 25.
      if (b_->set_call_timeout) b_->set_call_timeout(bus_, 2'000'000);
      name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
      if (const int r = b_->request_name(bus_, name_.c_str(), 0); r < 0) {
        logger().error("Error starting tray: cannot own {}: {}", name_, std::strerror(-r));
        return false;
      }
      if (b_->add_vtable(bus_, nullptr, ITEM_PATH, "org.kde.StatusNotifierItem", item_vtable(), this) < 0 ||
          b_->add_vtable(bus_, nullptr, MENU_PATH, "com.canonical.dbusmenu", menu_vtable(), this) < 0) {
        logger().error("Error starting tray: the item could not be exported");
        return false;
      }
      // A watcher that comes later (the desktop's panel restarted, started after the session)
      // gets the item too.
      b_->match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                       &SniTray::on_name_owner_changed, this);
      register_with_watcher();
      logger().debug("Starting tray icon for {}", session_.user_name);
      running_ = true;
      while (!stopping_) {
        const int r = b_->process(bus_, nullptr);
        if (r < 0) {
          logger().error("Error starting tray: the session bus failed: {}", std::strerror(-r));
          break;
        }
        if (r > 0) continue;
        b_->wait(bus_, 200'000);  // wakes at least every 0.2 s to see a stop
      }
      running_ = false;
      b_->close(bus_);
      bus_ = nullptr;
      return true;
    } catch (const std::exception& e) {
      logger().error("Error starting tray: {}", e.what());
      if (bus_) b_->close(bus_), bus_ = nullptr;
      return false;
    }
  }

  void stop() override {
    stopping_ = true;
    logger().debug("Tray stopped for {}", session_.user_name);
    logger().debug("Linux tray stopped for {}", session_.user_name);
  }

 private:
  Image icon_image() {
    try {
      if (const auto file = icon_file(program_dir())) {
        logger().debug("Loading {} from: {}", file->ends_with("apple-touch-icon.png") ? "apple-touch-icon" : "favicon", *file);
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (const auto loaded = decode_image(bytes.str())) {
          try {
            return styled(*loaded, System::freedesktop);
          } catch (const std::exception& e) {
            logger().error("Error applying Linux icon styling: {}", e.what());
            return *loaded;
          }
        }
        logger().error("Error loading favicon: {} is no image", *file);
      }
    } catch (const std::exception& e) {
      logger().error("Error loading favicon: {}", e.what());
    }
    return default_drawing(System::freedesktop);
  }

  void register_with_watcher() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = b_->call_method(bus_, WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisterStatusNotifierItem", &error, nullptr, "s",
                                  name_.c_str());
    if (r < 0) {
      if (!watcher_missing_logged_)
        logger().warn("No StatusNotifier watcher on the session bus ({}): the tray icon shows once one appears",
                      error.message ? error.message : std::strerror(-r));
      watcher_missing_logged_ = true;
    } else {
      logger().info("Tray icon registered with the desktop's StatusNotifier watcher");
    }
    b_->error_free(&error);
  }

  static int on_name_owner_changed(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<SniTray*>(self_ptr);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (self->b_->read(m, "sss", &name, &before, &after) < 0 || !name || !after) return 0;
    if (std::string_view(name) == WATCHER && *after) self->register_with_watcher();
    return 0;
  }

  void open(Action action) {
    const char* what = action == Action::chat ? "chat" : action == Action::dashboard ? "dashboard" : "client portal";
    if (!addresses_) {
      logger().error("Failed to open {}: the management server's web address is not an http or https address", what);
      return;
    }
    const std::string& address = action == Action::chat ? addresses_->chat : action == Action::dashboard ? addresses_->dashboard
                                                                                                         : addresses_->client_portal;
    try {
      // An argument list, never a shell: nothing in the address is read as a command.
      subprocess::Options options;
      options.capture = false;
      options.timeout = std::chrono::seconds(10);
      options.leave_running_on_timeout = true;
      const auto done = subprocess::run({"xdg-open", address}, options);
      if (done.exit_code != 0) throw std::runtime_error("xdg-open exited with " + std::to_string(done.exit_code));
      if (action == Action::chat) logger().debug("Opened chat window for session {}: {}", session_.id, address);
      else if (action == Action::dashboard) logger().debug("Opened dashboard: {}", address);
      else logger().debug("Opened client portal: {}", address);
    } catch (const std::exception& e) {
      logger().error("Failed to open {}: {}", what, e.what());
    }
  }

  // ---- org.kde.StatusNotifierItem

  static int text_property(sd_bus* bus, const char*, const char*, const char* property, sd_bus_message* reply, void* self_ptr,
                           sd_bus_error*) {
    (void)bus;
    auto* self = static_cast<SniTray*>(self_ptr);
    const std::string_view p = property;
    std::string value = p == "Category" ? "ApplicationStatus"
                        : p == "Id"     ? icon_name(self->session_)
                        : p == "Title"  ? title(self->session_)
                        : p == "Status" ? "Active"
                                        : "";
    return self->b_->append(reply, "s", value.c_str());
  }
  static int menu_path_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self_ptr, sd_bus_error*) {
    return static_cast<SniTray*>(self_ptr)->b_->append(reply, "o", MENU_PATH);
  }
  static int false_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self_ptr, sd_bus_error*) {
    return static_cast<SniTray*>(self_ptr)->b_->append(reply, "b", 0);
  }
  static int window_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self_ptr, sd_bus_error*) {
    return static_cast<SniTray*>(self_ptr)->b_->append(reply, "i", 0);
  }
  // The picture as the protocol has it: width, height and ARGB32 in network byte order.
  int append_pixmaps(sd_bus_message* m) {
    int r = b_->open(m, 'a', "(iiay)");
    if (r < 0) return r;
    if (!icon_.rgba.empty()) {
      std::vector<std::uint8_t> argb(icon_.rgba.size());
      for (std::size_t i = 0; i < icon_.rgba.size(); i += 4) {
        argb[i] = icon_.rgba[i + 3];
        argb[i + 1] = icon_.rgba[i];
        argb[i + 2] = icon_.rgba[i + 1];
        argb[i + 3] = icon_.rgba[i + 2];
      }
      if ((r = b_->open(m, 'r', "iiay")) < 0 || (r = b_->append(m, "ii", icon_.width, icon_.height)) < 0 ||
          (r = b_->append_array(m, 'y', argb.data(), argb.size())) < 0 || (r = b_->close_container(m)) < 0)
        return r;
    }
    return b_->close_container(m);
  }
  static int pixmap_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self_ptr, sd_bus_error*) {
    return static_cast<SniTray*>(self_ptr)->append_pixmaps(reply);
  }
  static int tooltip_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<SniTray*>(self_ptr);
    int r = self->b_->open(reply, 'r', "sa(iiay)ss");
    if (r < 0 || (r = self->b_->append(reply, "s", "")) < 0 || (r = self->b_->open(reply, 'a', "(iiay)")) < 0 ||
        (r = self->b_->close_container(reply)) < 0 || (r = self->b_->append(reply, "ss", title(self->session_).c_str(), "")) < 0)
      return r;
    return self->b_->close_container(reply);
  }
  static int activate(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<SniTray*>(self_ptr);
    for (const auto& item : menu())
      if (item.is_default) self->open(item.action);
    return self->b_->reply(m, "");
  }
  static int ignore(sd_bus_message* m, void* self_ptr, sd_bus_error*) { return static_cast<SniTray*>(self_ptr)->b_->reply(m, ""); }

  static const sd_bus_vtable* item_vtable() {
    static const sd_bus_vtable table[] = {
        TRAY_VTABLE_START,
        SD_BUS_PROPERTY("Category", "s", text_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", text_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Title", "s", text_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", text_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("WindowId", "i", window_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconName", "s", text_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", pixmap_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", tooltip_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ItemIsMenu", "b", false_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", menu_path_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ContextMenu", "ii", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Scroll", "is", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END};
    return table;
  }

  // ---- com.canonical.dbusmenu: the items by id (1 up, in the menu's order), 0 the root.

  int append_properties(sd_bus_message* m, int id) {
    int r = b_->open(m, 'a', "{sv}");
    if (r < 0) return r;
    const auto entry = [&](const char* key, char type, const void* value) {
      const char signature[2] = {type, 0};
      int q = b_->open(m, 'e', "sv");
      if (q < 0 || (q = b_->append(m, "s", key)) < 0 || (q = b_->open(m, 'v', signature)) < 0) return q;
      q = type == 's' ? b_->append(m, "s", static_cast<const char*>(value)) : b_->append(m, "b", *static_cast<const int*>(value));
      if (q < 0 || (q = b_->close_container(m)) < 0) return q;
      return b_->close_container(m);
    };
    if (id == 0) {
      if ((r = entry("children-display", 's', "submenu")) < 0) return r;
    } else {
      const MenuItem& item = menu()[static_cast<std::size_t>(id - 1)];
      const int enabled = item.enabled ? 1 : 0, visible = 1;
      if (item.separator()) {
        if ((r = entry("type", 's', "separator")) < 0) return r;
      } else if ((r = entry("label", 's', item.label.c_str())) < 0 || (r = entry("enabled", 'b', &enabled)) < 0) {
        return r;
      }
      if ((r = entry("visible", 'b', &visible)) < 0) return r;
    }
    return b_->close_container(m);
  }

  int append_layout(sd_bus_message* m, int id) {
    int r = b_->open(m, 'r', "ia{sv}av");
    if (r < 0 || (r = b_->append(m, "i", id)) < 0 || (r = append_properties(m, id)) < 0 || (r = b_->open(m, 'a', "v")) < 0) return r;
    if (id == 0)
      for (int child = 1; child <= static_cast<int>(menu().size()); ++child)
        if ((r = b_->open(m, 'v', "(ia{sv}av)")) < 0 || (r = append_layout(m, child)) < 0 || (r = b_->close_container(m)) < 0)
          return r;
    if ((r = b_->close_container(m)) < 0) return r;
    return b_->close_container(m);
  }

  bool valid_id(int id) const { return id >= 0 && id <= static_cast<int>(menu().size()); }

  static int get_layout(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<SniTray*>(self_ptr);
    int parent = 0, depth = 0;
    if (self->b_->read(m, "ii", &parent, &depth) < 0 || !self->valid_id(parent)) return -EINVAL;
    sd_bus_message* reply = nullptr;
    int r = self->b_->new_return(m, &reply);
    if (r >= 0 && (r = self->b_->append(reply, "u", 1u)) >= 0 && (r = self->append_layout(reply, parent)) >= 0) r = self->b_->send(nullptr, reply, nullptr);
    if (reply) self->b_->unref(reply);
    return r;
  }

  static int get_group_properties(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<SniTray*>(self_ptr);
    std::vector<int> ids;
    if (self->b_->enter(m, 'a', "i") >= 0) {
      int id = 0;
      while (self->b_->read(m, "i", &id) > 0)
        if (self->valid_id(id)) ids.push_back(id);
      self->b_->exit(m);
    }
    if (ids.empty())
      for (int id = 0; id <= static_cast<int>(menu().size()); ++id) ids.push_back(id);
    sd_bus_message* reply = nullptr;
    int r = self->b_->new_return(m, &reply);
    if (r >= 0) r = self->b_->open(reply, 'a', "(ia{sv})");
    for (int id : ids) {
      if (r < 0) break;
      if ((r = self->b_->open(reply, 'r', "ia{sv}")) >= 0 && (r = self->b_->append(reply, "i", id)) >= 0 &&
          (r = self->append_properties(reply, id)) >= 0)
        r = self->b_->close_container(reply);
    }
    if (r >= 0 && (r = self->b_->close_container(reply)) >= 0) r = self->b_->send(nullptr, reply, nullptr);
    if (reply) self->b_->unref(reply);
    return r;
  }

  static int event(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<SniTray*>(self_ptr);
    int id = 0;
    const char* kind = nullptr;
    if (self->b_->read(m, "is", &id, &kind) >= 0 && kind && std::string_view(kind) == "clicked" && id >= 1 &&
        id <= static_cast<int>(menu().size())) {
      const MenuItem& item = menu()[static_cast<std::size_t>(id - 1)];
      if (item.enabled && item.action != Action::none) self->open(item.action);
    }
    return self->b_->reply(m, "");
  }

  static int about_to_show(sd_bus_message* m, void* self_ptr, sd_bus_error*) { return static_cast<SniTray*>(self_ptr)->b_->reply(m, "b", 0); }

  static int version_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self_ptr, sd_bus_error*) {
    return static_cast<SniTray*>(self_ptr)->b_->append(reply, "u", 3u);
  }
  static int menu_text_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self_ptr,
                                sd_bus_error*) {
    return static_cast<SniTray*>(self_ptr)->b_->append(reply, "s", std::string_view(property) == "TextDirection" ? "ltr" : "normal");
  }
  static int theme_path_property(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<SniTray*>(self_ptr);
    const int r = self->b_->open(reply, 'a', "s");
    return r < 0 ? r : self->b_->close_container(reply);
  }

  static const sd_bus_vtable* menu_vtable() {
    static const sd_bus_vtable table[] = {
        TRAY_VTABLE_START,
        SD_BUS_PROPERTY("Version", "u", version_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", menu_text_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", menu_text_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "as", theme_path_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShow", "i", "b", about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END};
    return table;
  }

  Session session_;
  std::optional<Addresses> addresses_;
  const SdBus* b_ = nullptr;
  sd_bus* bus_ = nullptr;
  std::string name_;
  Image icon_;
  std::atomic<bool> stopping_{false}, running_{false};
  bool watcher_missing_logged_ = false;
};

}  // namespace

std::unique_ptr<Tray> make_linux_tray(const json& session_data, const std::string& server_url, const std::string& agent_id) {
  const Session session = Session::from(session_data);
  return std::make_unique<SniTray>(session, addresses_for(server_url, session.id, agent_id));
}

}  // namespace tamber::platforms::tray
