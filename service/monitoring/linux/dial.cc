/*
 * Starts a NetworkManager profile by launching nmcli, unless a query over the system bus finds
 * that profile already activating or active. For the query, NetworkProfileState resolves the
 * sd-bus functions at run time, opens a bus and lets ProfileQuery walk the active connections
 * under one shared deadline. A library that cannot be loaded, a bus that cannot be opened or a
 * list that cannot be read gives kUnknown, and DialConnection launches on that just as on
 * kInactive.
 */
#include "service/monitoring/dial.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/process.h"
#include "platform/system_library.h"

namespace vyr {
namespace {

// sd-bus of the system's libsystemd, loaded for one query and released after
// it, as the login look-up does: the daemon asks only before a launch.
struct sd_bus;
struct sd_bus_message;
struct sd_bus_error {  // the library's public layout
  const char* name = nullptr;
  const char* message = nullptr;
  int need_free = 0;
};

// The function pointers are usable only while this object lives, because library_ holds the
// library they point into. ProfileQuery keeps a reference to it, so it must outlive the query.
class BusLibrary {
 public:
  BusLibrary() {
    if (!library_.loaded()) return;
    Find(open_system, "sd_bus_open_system");
    Find(set_timeout, "sd_bus_set_method_call_timeout");
    Find(get_property, "sd_bus_get_property");
    Find(get_property_string, "sd_bus_get_property_string");
    Find(get_property_trivial, "sd_bus_get_property_trivial");
    Find(enter_container, "sd_bus_message_enter_container");
    Find(exit_container, "sd_bus_message_exit_container");
    Find(read_basic, "sd_bus_message_read_basic");
    Find(message_unref, "sd_bus_message_unref");
    Find(error_free, "sd_bus_error_free");
    Find(close_unref, "sd_bus_close_unref");
    Find(is_ready, "sd_bus_is_ready");
    Find(process, "sd_bus_process");
    Find(wait, "sd_bus_wait");
  }
  BusLibrary(const BusLibrary&) = delete;
  BusLibrary& operator=(const BusLibrary&) = delete;

  // Both halves are needed: when the library does not load, the constructor returns before any
  // look-up and all_found_ is still true.
  bool ok() const { return library_.loaded() && all_found_; }

  int (*open_system)(sd_bus**) = nullptr;
  int (*set_timeout)(sd_bus*, uint64_t) = nullptr;
  int (*get_property)(sd_bus*, const char*, const char*, const char*, const char*, sd_bus_error*,
                      sd_bus_message**, const char*) = nullptr;
  int (*get_property_string)(sd_bus*, const char*, const char*, const char*, const char*,
                             sd_bus_error*, char**) = nullptr;
  int (*get_property_trivial)(sd_bus*, const char*, const char*, const char*, const char*,
                              sd_bus_error*, char, void*) = nullptr;
  int (*enter_container)(sd_bus_message*, char, const char*) = nullptr;
  int (*exit_container)(sd_bus_message*) = nullptr;
  int (*read_basic)(sd_bus_message*, char, void*) = nullptr;
  sd_bus_message* (*message_unref)(sd_bus_message*) = nullptr;
  void (*error_free)(sd_bus_error*) = nullptr;
  sd_bus* (*close_unref)(sd_bus*) = nullptr;
  int (*is_ready)(sd_bus*) = nullptr;
  int (*process)(sd_bus*, sd_bus_message**) = nullptr;
  int (*wait)(sd_bus*, uint64_t) = nullptr;

 private:
  template <typename F>
  void Find(F& function, const char* name) {
    // One missing symbol refuses the whole table, since nothing sets the flag back to true.
    // Callers that have checked ok() can therefore use each pointer without a null check.
    if (!library_.Find(function, name)) all_found_ = false;
  }

  SystemLibrary library_{"libsystemd.so.0"};
  bool all_found_ = true;
};

constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr uint32_t kActivating = 1;
constexpr uint32_t kActivated = 2;

// One query against NetworkManager on an open bus. Each call gets what is
// left of the limit, so that the whole query stays within it.
class ProfileQuery {
 public:
  // The deadline runs from construction, on the steady clock, so setting the system time does not
  // move it. With a limit of 2000 ms and 300 ms spent connecting, the first property call is armed
  // with about 1,700,000 microseconds.
  ProfileQuery(BusLibrary& lib, sd_bus* bus, int limit_ms)
      : lib_(lib),
        bus_(bus),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms)) {}

  // Ids are compared exactly, and a match that is neither activating nor activated does not end
  // the search, as a later entry may carry the same id.
  ProfileState StateOf(const std::string& name) {
    std::vector<std::string> paths;
    if (!Connected() || !ActiveConnections(&paths)) return ProfileState::kUnknown;
    for (const std::string& path : paths) {
      std::string id;
      uint32_t state = 0;
      // A connection that went away between the two questions no longer counts.
      if (!StringProperty(path, "Id", &id) || id != name) continue;
      if (!Uint32Property(path, "State", &state)) continue;
      if (state == kActivating || state == kActivated) return ProfileState::kActive;
    }
    // A question refused for lack of time is skipped in the loop just like a connection that went
    // away. The flag keeps such a cut-short search from being reported as kInactive.
    return expired_ ? ProfileState::kUnknown : ProfileState::kInactive;
  }

 private:
  // Must run before each property call, since the time-out it sets is what is left at that moment.
  // The check for zero or less also keeps a negative remainder from turning into a huge unsigned
  // time-out in the cast.
  bool Arm() {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      expired_ = true;
      return false;
    }
    return lib_.set_timeout(bus_, static_cast<uint64_t>(left.count())) >= 0;
  }

  // The library bounds a call by the call's time-out only once the bus has
  // greeted it; the greeting itself is waited for here, within the limit.
  bool Connected() {
    for (;;) {
      const int ready = lib_.is_ready(bus_);
      // Positive means ready, zero not yet, negative a failed connection; only zero goes on to
      // drive the bus.
      if (ready != 0) return ready > 0;
      const int processed = lib_.process(bus_, nullptr);
      if (processed < 0) return false;
      if (processed > 0) continue;  // more may be ready without waiting
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        expired_ = true;
        return false;
      }
      // A wait that merely runs out returns 0, not an error; the loop then comes round and the
      // check of the time left ends it.
      if (lib_.wait(bus_, static_cast<uint64_t>(left.count())) < 0) return false;
    }
  }

  // On failure `paths` may hold the entries read so far; StateOf drops them and answers kUnknown.
  bool ActiveConnections(std::vector<std::string>* paths) {
    if (!Arm()) return false;
    sd_bus_error error;
    sd_bus_message* reply = nullptr;
    bool ok = lib_.get_property(bus_, kManager, kManagerPath, kManager, "ActiveConnections", &error,
                                &reply, "ao") >= 0;
    // The error is freed whether or not the call failed; one that was never filled in holds only
    // nulls and frees as a no-op.
    lib_.error_free(&error);
    if (ok) ok = lib_.enter_container(reply, 'a', "o") >= 0;
    while (ok) {
      const char* path = nullptr;
      // Above zero is one path read, zero the end of the array, below zero an error. Only the end
      // of the array counts as success, so an empty array is a valid answer with no paths.
      const int r = lib_.read_basic(reply, 'o', &path);
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      // The string belongs to the reply message, so it is copied before the message is released
      // below.
      paths->emplace_back(path);
    }
    if (ok) ok = lib_.exit_container(reply) >= 0;
    if (reply != nullptr) lib_.message_unref(reply);
    return ok;
  }

  bool StringProperty(const std::string& path, const char* member, std::string* value) {
    if (!Arm()) return false;
    sd_bus_error error;
    char* text = nullptr;
    const bool ok = lib_.get_property_string(bus_, kManager, path.c_str(), kActiveInterface, member,
                                             &error, &text) >= 0;
    lib_.error_free(&error);
    if (ok && text != nullptr) *value = text;
    // The library hands over an allocated string that the caller must free; on failure it is still
    // null, which free accepts.
    std::free(text);
    return ok;
  }

  bool Uint32Property(const std::string& path, const char* member, uint32_t* value) {
    if (!Arm()) return false;
    sd_bus_error error;
    // The type 'u' makes the library write exactly 32 bits, so `value` must point to a uint32_t.
    const bool ok = lib_.get_property_trivial(bus_, kManager, path.c_str(), kActiveInterface,
                                              member, &error, 'u', value) >= 0;
    lib_.error_free(&error);
    return ok;
  }

  BusLibrary& lib_;
  sd_bus* bus_;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
};

}  // namespace

ProfileState NetworkProfileState(const std::string& connection_name, int limit_ms) {
  BusLibrary lib;
  if (!lib.ok()) return ProfileState::kUnknown;
  sd_bus* bus = nullptr;
  if (lib.open_system(&bus) < 0) return ProfileState::kUnknown;
  ProfileState state = ProfileQuery(lib, bus, limit_ms).StateOf(connection_name);
  // The bus is closed while `lib` still exists, because close_unref is itself a function of the
  // loaded library.
  lib.close_unref(bus);
  return state;
}

// True means that the profile was found active or activating, or that SpawnDetached returned 0. It
// does not say that the connection came up, as nmcli's own result is not looked at.
bool DialConnection(const std::string& connection_name, const LogSink&) {
  // NetworkManager re-activates a profile that is up, dropping the link: a
  // launch is made only when it is not known to be up.
  if (NetworkProfileState(connection_name, kProfileQueryLimitMs) == ProfileState::kActive)
    return true;
  SpawnRequest request;
  // The word "id" makes nmcli take the next argument as a profile name, not as a UUID or path. The
  // name is an argument of its own, so spaces and quotes in it need no escaping.
  request.argv = {"nmcli", "connection", "up", "id", connection_name};
  request.env = CurrentEnvironment();
  return SpawnDetached(request) == 0;
}

bool DialConnection(TParamRec settings, const LogSink& log) {
  return DialConnection(settings.connection_name, log);
}

}  // namespace vyr
