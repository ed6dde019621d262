// The dial-up module on Linux: NetworkManager's profiles over the system bus,
// and its nmcli tool for the launch.
#include "platform/dialup.h"

#include <chrono>
#include <cstdint>

#include "platform/linux/network_manager.h"
#include "platform/linux/system_bus.h"
#include "platform/process.h"

namespace vyr {
namespace {

constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettingsInterface = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kConnectionInterface = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr uint32_t kActivating = 1;
constexpr uint32_t kActivated = 2;
// The window lists the profiles while the user waits; each call may take
// this long.
constexpr uint64_t kListCallTimeoutUs = 5000 * 1000;

// One query against NetworkManager on an open bus. Each call gets what is
// left of the limit, so that the whole query stays within it.
class ProfileQuery {
 public:
  ProfileQuery(SystemBus& bus, int limit_ms)
      : bus_(bus),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms)) {}

  DialUpState StateOf(const std::string& name) {
    std::vector<std::string> paths;
    if (!bus_.WaitReady(deadline_, &expired_) || !ActiveConnections(&paths))
      return DialUpState::kUnknown;
    for (const std::string& path : paths) {
      std::string id;
      uint32_t state = 0;
      // A connection that went away between the two questions no longer counts.
      if (!Arm() || !bus_.GetText(kManager, path, kActiveInterface, "Id", &id) || id != name)
        continue;
      if (!Arm() || !bus_.GetUint32(kManager, path, kActiveInterface, "State", &state)) continue;
      if (state == kActivating || state == kActivated) return DialUpState::kUp;
    }
    return expired_ ? DialUpState::kUnknown : DialUpState::kDown;
  }

 private:
  bool Arm() {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      expired_ = true;
      return false;
    }
    return bus_.SetCallTimeout(static_cast<uint64_t>(left.count()));
  }

  bool ActiveConnections(std::vector<std::string>* paths) {
    if (!Arm()) return false;
    BusMessage reply;
    if (!bus_.GetProperty(kManager, kManagerPath, kManager, "ActiveConnections", "ao", &reply,
                          nullptr) ||
        !reply.Enter('a', "o"))
      return false;
    for (;;) {
      std::string path;
      std::string error;
      if (!reply.ReadText('o', &path, &error)) {
        if (!reply.AtEnd()) return false;
        break;
      }
      paths->push_back(std::move(path));
    }
    return reply.Exit();
  }

  SystemBus& bus_;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
};

// What the list needs of a profile's settings.
struct Profile {
  std::string id;              // connection.id
  std::string type;            // connection.type
  std::string bluetooth_type;  // bluetooth.type, for Bluetooth profiles
};

// A text held in the variant that comes next; passed over when it holds
// another type.
std::string VariantText(BusMessage& message) {
  char type = 0;
  std::string contents;
  std::string text;
  if (message.Peek(&type, &contents) && type == 'v' && contents == "s" && message.Enter('v', "s")) {
    message.ReadText('s', &text);
    message.Exit();
  } else {
    message.Skip("v");
  }
  return text;
}

// Reads GetSettings' a{sa{sv}}.
bool ReadProfile(BusMessage& reply, Profile* profile) {
  if (!reply.Enter('a', "{sa{sv}}")) return false;
  while (reply.Enter('e', "sa{sv}")) {
    std::string group;
    if (!reply.ReadText('s', &group) || !reply.Enter('a', "{sv}")) return false;
    while (reply.Enter('e', "sv")) {
      std::string key;
      if (!reply.ReadText('s', &key)) return false;
      if (group == "connection" && key == "id") {
        profile->id = VariantText(reply);
      } else if (group == "connection" && key == "type") {
        profile->type = VariantText(reply);
      } else if (group == "bluetooth" && key == "type") {
        profile->bluetooth_type = VariantText(reply);
      } else if (!reply.Skip("v")) {
        return false;
      }
      if (!reply.Exit()) return false;
    }
    if (!reply.Exit() || !reply.Exit()) return false;
  }
  return reply.Exit();
}

// The kinds a dial-up entry stands for: links that are brought up to reach
// the network, not the network itself. Mobile broadband ("gsm", "cdma"),
// PPPoE, Bluetooth dial-up ("dun"; "panu" joins a personal network) and
// VPNs (NetworkManager's plugins and WireGuard).
bool Dials(const Profile& p) {
  for (const char* kind : {"gsm", "cdma", "pppoe", "vpn", "wireguard"}) {
    if (p.type == kind) return true;
  }
  return p.type == "bluetooth" && p.bluetooth_type == "dun";
}

}  // namespace

DialUpState NetworkProfileState(const std::string& connection_name, int limit_ms) {
  SystemBus bus(SystemBus::Options{});
  if (!bus.error().empty()) return DialUpState::kUnknown;
  return ProfileQuery(bus, limit_ms).StateOf(connection_name);
}

DialUpState DialUpEntryState(const std::string& name) {
  return NetworkProfileState(name, kProfileQueryLimitMs);
}

std::vector<std::string> ListDialUpEntries(const std::function<void()>&) {
  std::vector<std::string> names;
  SystemBus::Options options;
  options.call_timeout_us = kListCallTimeoutUs;
  SystemBus bus(options);
  BusMessage list;
  if (!bus.Call(kManager, kSettingsPath, kSettingsInterface, "ListConnections", {}, 0, &list,
                nullptr) ||
      !list.Enter('a', "o"))
    return names;
  std::string path;
  while (list.ReadText('o', &path)) {
    BusMessage reply;
    Profile profile;
    if (!bus.Call(kManager, path, kConnectionInterface, "GetSettings", {}, 0, &reply, nullptr) ||
        !ReadProfile(reply, &profile))
      continue;
    if (!profile.id.empty() && Dials(profile)) names.push_back(profile.id);
  }
  return names;
}

DialUpLaunch LaunchDialUp(const std::string& name) {
  SpawnRequest request;
  request.argv = {"nmcli", "connection", "up", "id", name};
  request.env = CurrentEnvironment();
  return SpawnDetached(request) == 0 ? DialUpLaunch::kStarted : DialUpLaunch::kNotStarted;
}

}  // namespace vyr
