#include "platform/service_control.h"

#include <cstring>

#include "platform/system_library.h"
#include "platform/tick.h"

namespace vyr {
namespace {

// sd-bus of the system's libsystemd, loaded for one operation and released
// after it: only the tools and the window ask, and only now and then, so the
// daemon that shares this library needs no link to it.
struct sd_bus;
struct sd_bus_message;
struct sd_bus_error {  // the library's public layout
  const char* name = nullptr;
  const char* message = nullptr;
  int need_free = 0;
};

class BusLibrary {
 public:
  BusLibrary() {
    if (!library_.loaded()) return;
    Find(open_system, "sd_bus_open_system");
    Find(bus_new, "sd_bus_new");
    Find(set_address, "sd_bus_set_address");
    Find(set_bus_client, "sd_bus_set_bus_client");
    Find(start, "sd_bus_start");
    Find(set_interactive, "sd_bus_set_allow_interactive_authorization");
    Find(set_timeout, "sd_bus_set_method_call_timeout");
    Find(new_method_call, "sd_bus_message_new_method_call");
    Find(append, "sd_bus_message_append");
    Find(call, "sd_bus_call");
    Find(get_property, "sd_bus_get_property");
    Find(enter_container, "sd_bus_message_enter_container");
    Find(read_basic, "sd_bus_message_read_basic");
    Find(message_unref, "sd_bus_message_unref");
    Find(error_free, "sd_bus_error_free");
    Find(close_unref, "sd_bus_flush_close_unref");
  }
  BusLibrary(const BusLibrary&) = delete;
  BusLibrary& operator=(const BusLibrary&) = delete;

  bool ok() const { return library_.loaded() && all_found_; }

  int (*open_system)(sd_bus**) = nullptr;
  int (*bus_new)(sd_bus**) = nullptr;
  int (*set_address)(sd_bus*, const char*) = nullptr;
  int (*set_bus_client)(sd_bus*, int) = nullptr;
  int (*start)(sd_bus*) = nullptr;
  int (*set_interactive)(sd_bus*, int) = nullptr;
  int (*set_timeout)(sd_bus*, uint64_t) = nullptr;
  int (*new_method_call)(sd_bus*, sd_bus_message**, const char*, const char*, const char*,
                         const char*) = nullptr;
  int (*append)(sd_bus_message*, const char*, ...) = nullptr;
  int (*call)(sd_bus*, sd_bus_message*, uint64_t, sd_bus_error*, sd_bus_message**) = nullptr;
  int (*get_property)(sd_bus*, const char*, const char*, const char*, const char*, sd_bus_error*,
                      sd_bus_message**, const char*) = nullptr;
  int (*enter_container)(sd_bus_message*, char, const char*) = nullptr;
  int (*read_basic)(sd_bus_message*, char, void*) = nullptr;
  sd_bus_message* (*message_unref)(sd_bus_message*) = nullptr;
  void (*error_free)(sd_bus_error*) = nullptr;
  sd_bus* (*close_unref)(sd_bus*) = nullptr;

 private:
  template <typename F>
  void Find(F& function, const char* name) {
    if (!library_.Find(function, name)) all_found_ = false;
  }

  SystemLibrary library_{"libsystemd.so.0"};
  bool all_found_ = true;
};

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr uint32_t kPollMs = 100;
// A single request that systemd answers at once; the stop and start requests
// get the bound instead, since polkit may be asking for a password.
constexpr uint64_t kQueryTimeoutUs = 5000 * 1000;

std::string UnitName(const std::string& name) {
  return name.find('.') == std::string::npos ? name + ".service" : name;
}

// One connection to the manager's bus, for one operation.
class Bus {
 public:
  Bus(const BusLibrary& lib, const std::string& address) : lib_(lib) {
    if (!lib_.ok()) {
      error_ = "cannot load libsystemd.so.0";
      return;
    }
    int r;
    if (address.empty()) {
      r = lib_.open_system(&bus_);
    } else {
      r = lib_.bus_new(&bus_);
      if (r >= 0) r = lib_.set_address(bus_, address.c_str());
      if (r >= 0) r = lib_.set_bus_client(bus_, 1);
      if (r >= 0) r = lib_.start(bus_);
    }
    // Polkit may ask the desktop user before a stop or a start is allowed.
    if (r >= 0) r = lib_.set_interactive(bus_, 1);
    if (r >= 0) r = lib_.set_timeout(bus_, kQueryTimeoutUs);
    if (r < 0) error_ = std::string("cannot connect to the system bus: ") + std::strerror(-r);
  }
  ~Bus() {
    if (bus_ != nullptr) lib_.close_unref(bus_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  /// Empty when connected; else why not.
  const std::string& error() const { return error_; }
  sd_bus* get() const { return bus_; }

 private:
  const BusLibrary& lib_;
  sd_bus* bus_ = nullptr;
  std::string error_;
};

// A reply and the error of one call, freed together.
struct Reply {
  explicit Reply(const BusLibrary& l) : lib(l) {}
  ~Reply() {
    if (message != nullptr) lib.message_unref(message);
    lib.error_free(&error);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // The error's message, else its name, else the local failure's text.
  std::string Text(int r) const {
    if (error.message != nullptr && *error.message != '\0') return error.message;
    if (error.name != nullptr) return error.name;
    return std::strerror(-r);
  }

  const BusLibrary& lib;
  sd_bus_message* message = nullptr;
  sd_bus_error error;
};

// The operations on one unit over one connection.
class Unit {
 public:
  Unit(const BusLibrary& lib, const Bus& bus, std::string unit)
      : lib_(lib), bus_(bus), unit_(std::move(unit)) {}

  // GetUnit fails for an installed unit that systemd has not loaded yet;
  // LoadUnit loads it (or reports a unit it does not know as not-found).
  bool Load(std::string* error) {
    if (!bus_.error().empty()) {
      if (error != nullptr) *error = "LoadUnit " + unit_ + ": " + bus_.error();
      return false;
    }
    Reply reply(lib_);
    sd_bus_message* call = nullptr;
    int r =
        lib_.new_method_call(bus_.get(), &call, kSystemd, kManagerPath, kManagerIface, "LoadUnit");
    if (r >= 0) r = lib_.append(call, "s", unit_.c_str());
    if (r >= 0) r = lib_.call(bus_.get(), call, kQueryTimeoutUs, &reply.error, &reply.message);
    if (call != nullptr) lib_.message_unref(call);
    const char* path = nullptr;
    if (r >= 0) r = lib_.read_basic(reply.message, 'o', &path);
    if (r < 0 || path == nullptr || *path == '\0') {
      if (error != nullptr)
        *error = "LoadUnit " + unit_ + ": " + (r < 0 ? reply.Text(r) : "no object path");
      return false;
    }
    path_ = path;
    return true;
  }

  bool ActiveState(std::string* state, std::string* error) const {
    Reply reply(lib_);
    int r = lib_.get_property(bus_.get(), kSystemd, path_.c_str(), kUnitIface, "ActiveState",
                              &reply.error, &reply.message, "s");
    const char* text = nullptr;
    if (r >= 0) r = lib_.read_basic(reply.message, 's', &text);
    if (r < 0 || text == nullptr) {
      if (error != nullptr) *error = "ActiveState of " + unit_ + ": " + reply.Text(r);
      return false;
    }
    *state = text;
    return true;
  }

  bool HasPendingJob() const {
    Reply reply(lib_);
    int r = lib_.get_property(bus_.get(), kSystemd, path_.c_str(), kUnitIface, "Job", &reply.error,
                              &reply.message, "(uo)");
    // Job is a (uo) pair whose id is 0 when no job is queued.
    uint32_t id = 0;
    if (r >= 0) r = lib_.enter_container(reply.message, 'r', "uo");
    if (r >= 0) r = lib_.read_basic(reply.message, 'u', &id);
    return r >= 0 && id != 0;
  }

  bool Ask(const char* method, uint32_t timeout_ms, std::string* error) const {
    Reply reply(lib_);
    sd_bus_message* call = nullptr;
    int r = lib_.new_method_call(bus_.get(), &call, kSystemd, kManagerPath, kManagerIface, method);
    if (r >= 0) r = lib_.append(call, "ss", unit_.c_str(), "replace");
    if (r >= 0) {
      r = lib_.call(bus_.get(), call, uint64_t{timeout_ms} * 1000, &reply.error, &reply.message);
    }
    if (call != nullptr) lib_.message_unref(call);
    if (r < 0 && error != nullptr)
      *error = std::string(method) + " " + unit_ + ": " + reply.Text(r);
    return r >= 0;
  }

 private:
  const BusLibrary& lib_;
  const Bus& bus_;
  const std::string unit_;
  std::string path_;
};

ServiceState StateOfActiveState(const std::string& active_state) {
  if (active_state == "active") return ServiceState::kRunning;
  if (active_state == "activating" || active_state == "deactivating" ||
      active_state == "reloading") {
    return ServiceState::kPending;
  }
  return ServiceState::kStopped;
}

}  // namespace

std::string ServiceStatusCommand(const std::string& name) { return "systemctl status " + name; }

ServiceControl::ServiceControl(std::string name, std::string manager)
    : name_(std::move(name)), manager_(std::move(manager)) {}

ServiceState ServiceControl::QueryState(std::string* why) const {
  const BusLibrary lib;
  const Bus bus(lib, manager_);
  Unit unit(lib, bus, UnitName(name_));
  std::string state;
  if (!unit.Load(why) || !unit.ActiveState(&state, why)) return ServiceState::kStopped;
  return StateOfActiveState(state);
}

bool ServiceControl::Change(bool start, const SleepFn& sleep, std::string* error) const {
  const uint64_t begin = MonotonicMs();
  auto elapsed = [begin] { return MonotonicMs() - begin; };
  auto fail = [error](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };

  const BusLibrary lib;
  const Bus bus(lib, manager_);
  const std::string unit_name = UnitName(name_);
  Unit unit(lib, bus, unit_name);
  if (!unit.Load(error)) return false;
  if (!unit.Ask(start ? "StartUnit" : "StopUnit", bound_ms_, error)) return false;

  const ServiceState wanted = start ? ServiceState::kRunning : ServiceState::kStopped;
  std::string last_state = "unknown";
  for (;;) {
    std::string state;
    if (unit.ActiveState(&state, nullptr)) {
      last_state = state;
      if (StateOfActiveState(state) == wanted) return true;
      if (start && (state == "failed" || (state == "inactive" && !unit.HasPendingJob()))) {
        return fail(unit_name + " did not start: it is " + state);
      }
    }
    if (elapsed() >= bound_ms_) {
      return fail(unit_name + " still " + last_state + " after " + std::to_string(bound_ms_) +
                  " ms");
    }
    const uint32_t left = static_cast<uint32_t>(bound_ms_ - elapsed());
    if (!sleep(left < kPollMs ? left : kPollMs))
      return fail("wait for " + unit_name + " ended early");
  }
}

}  // namespace vyr
