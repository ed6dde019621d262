#include "platform/service_control.h"

#include <cstring>

#include "platform/linux/system_bus.h"
#include "platform/tick.h"

namespace vyr {
namespace {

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

// The operations on one unit over one connection.
class Unit {
 public:
  Unit(SystemBus& bus, std::string unit) : bus_(bus), unit_(std::move(unit)) {}

  // GetUnit fails for an installed unit that systemd has not loaded yet;
  // LoadUnit loads it (or reports a unit it does not know as not-found).
  bool Load(std::string* error) {
    if (!bus_.error().empty()) {
      if (error != nullptr) *error = "LoadUnit " + unit_ + ": " + bus_.error();
      return false;
    }
    BusMessage reply;
    std::string why;
    std::string path;
    const bool called = bus_.Call(kSystemd, kManagerPath, kManagerIface, "LoadUnit", {unit_},
                                  kQueryTimeoutUs, &reply, &why);
    const bool read = called && reply.ReadText('o', &path, &why);
    if (!read || path.empty()) {
      // A reply without a path (read at its end) is no failure of the bus.
      const bool no_path = called && (read || why == std::strerror(0));
      if (error != nullptr)
        *error = "LoadUnit " + unit_ + ": " + (no_path ? "no object path" : why);
      return false;
    }
    path_ = path;
    return true;
  }

  bool ActiveState(std::string* state, std::string* error) const {
    BusMessage reply;
    std::string why;
    bool ok = bus_.GetProperty(kSystemd, path_, kUnitIface, "ActiveState", "s", &reply, &why);
    if (ok) ok = reply.ReadText('s', state, &why);
    if (!ok && error != nullptr) *error = "ActiveState of " + unit_ + ": " + why;
    return ok;
  }

  bool HasPendingJob() const {
    BusMessage reply;
    // Job is a (uo) pair whose id is 0 when no job is queued.
    uint32_t id = 0;
    return bus_.GetProperty(kSystemd, path_, kUnitIface, "Job", "(uo)", &reply, nullptr) &&
           reply.Enter('r', "uo") && reply.ReadUint32(&id) && id != 0;
  }

  bool Ask(const char* method, uint32_t timeout_ms, std::string* error) const {
    BusMessage reply;
    std::string why;
    const bool ok = bus_.Call(kSystemd, kManagerPath, kManagerIface, method, {unit_, "replace"},
                              uint64_t{timeout_ms} * 1000, &reply, &why);
    if (!ok && error != nullptr) *error = std::string(method) + " " + unit_ + ": " + why;
    return ok;
  }

 private:
  SystemBus& bus_;
  const std::string unit_;
  std::string path_;
};

// One connection to the manager's bus, for one operation. Polkit may ask the
// desktop user before a stop or a start is allowed.
SystemBus::Options ManagerBus(const std::string& address) {
  SystemBus::Options options;
  options.address = address;
  options.interactive = true;
  options.call_timeout_us = kQueryTimeoutUs;
  return options;
}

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
  SystemBus bus(ManagerBus(manager_));
  Unit unit(bus, UnitName(name_));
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

  SystemBus bus(ManagerBus(manager_));
  const std::string unit_name = UnitName(name_);
  Unit unit(bus, unit_name);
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
