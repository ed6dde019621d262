// The system's D-Bus through sd-bus of libsystemd, loaded at run time for one
// use and released after it: the daemon, the tool and the window ask only now
// and then, so none of them needs a link to the library, and the daemon does
// not keep it and its dependencies mapped for its whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/system_library.h"

namespace vyr {

/// libsystemd.so.0, loaded for as long as the object lives. Other parts of
/// the library (the login manager's look-ups) are found with Find.
class SystemdLibrary {
 public:
  SystemdLibrary();
  SystemdLibrary(const SystemdLibrary&) = delete;
  SystemdLibrary& operator=(const SystemdLibrary&) = delete;

  bool loaded() const { return library_.loaded(); }

  /// Sets `function` to the library's function `name`; false, with
  /// `function` null, when the library or the function is missing.
  template <typename F>
  bool Find(F& function, const char* name) const {
    return library_.Find(function, name);
  }

 private:
  SystemLibrary library_;
};

struct BusFunctions;
struct sd_bus;
struct sd_bus_message;

/// A message of the bus (a reply) being read, in the bus's type letters. It
/// does not outlive the connection it came from.
class BusMessage {
 public:
  BusMessage() = default;
  ~BusMessage();
  BusMessage(const BusMessage&) = delete;
  BusMessage& operator=(const BusMessage&) = delete;

  /// Enters a container: `type` 'a' (array), 'r' (structure), 'e' (dictionary
  /// entry) or 'v' (variant), `contents` its signature. False at its end or
  /// on a mismatch.
  bool Enter(char type, const char* contents);
  /// Leaves the container entered last.
  bool Exit();
  /// True at the end of the current container.
  bool AtEnd();
  /// The type letter and contents of the next value; false at the end.
  bool Peek(char* type, std::string* contents);
  /// Passes over the next value of the signature `types`.
  bool Skip(const char* types);

  /// Reads the next value: 's' and 'o' into a text, 'u' into a number.
  /// False at the end of the container (`error` "Success") or on a failure
  /// (`error` its text).
  bool ReadText(char type, std::string* value, std::string* error = nullptr);
  bool ReadUint32(uint32_t* value, std::string* error = nullptr);
  /// Reads a boolean ('b').
  bool ReadBool(bool* value);
  /// Reads a file descriptor ('h') and gives the caller a copy of its own
  /// (close-on-exec), which outlives the message; -1 on a failure.
  int TakeFd();

 private:
  friend class SystemBus;
  const BusFunctions* functions_ = nullptr;
  sd_bus_message* message_ = nullptr;
};

/// One connection to a bus, with libsystemd loaded for as long as it lives.
class SystemBus {
 public:
  struct Options {
    /// The bus: empty for the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the
    /// standard socket), else a D-Bus address joined as a bus client.
    std::string address;
    /// Lets the called service ask the desktop user (polkit) before it acts.
    bool interactive = false;
    /// The limit of each call, unless a call names its own; 0 leaves the
    /// library's default.
    uint64_t call_timeout_us = 0;
  };

  explicit SystemBus(const Options& options);
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  /// Empty when connected; else why not ("cannot load libsystemd.so.0",
  /// "cannot connect to the system bus: <reason>").
  const std::string& error() const { return error_; }

  /// Sets the limit of the calls that name none.
  bool SetCallTimeout(uint64_t timeout_us);

  /// Waits until the bus has greeted this connection, until `deadline` at
  /// most: the library bounds a call by its time-out only after the
  /// greeting. False when the bus failed or the deadline passed first.
  bool WaitReady(std::chrono::steady_clock::time_point deadline, bool* expired);

  /// Calls `method` of `interface` on the object `path` of `destination`,
  /// with `texts` as its arguments (each a string). `timeout_us` 0 means the
  /// connection's limit. The reply in `reply`; false with the error's text
  /// in `error` (its message, else its name, else the local failure).
  bool Call(const char* destination, const std::string& path, const char* interface,
            const char* method, const std::vector<std::string>& texts, uint64_t timeout_us,
            BusMessage* reply, std::string* error);

  /// Reads the property `member` of `interface` on `path` of `destination`,
  /// whose type is `type`, positioned at the value in `reply`.
  bool GetProperty(const char* destination, const std::string& path, const char* interface,
                   const char* member, const char* type, BusMessage* reply, std::string* error);

  /// A text ('s') or number ('u') property; false on any failure.
  bool GetText(const char* destination, const std::string& path, const char* interface,
               const char* member, std::string* value);
  bool GetUint32(const char* destination, const std::string& path, const char* interface,
                 const char* member, uint32_t* value);

  /// Asks the bus for the signals that `match` (a D-Bus match rule)
  /// describes; each is handed to `on_signal` from within Process(), for as
  /// long as the connection lives. One such handler per connection.
  bool AddMatch(const std::string& match, std::function<void(BusMessage&)> on_signal,
                std::string* error);

  /// Reads and dispatches what has come; true when more may be ready at
  /// once. False with `error` when the connection failed.
  bool Process(bool* more, std::string* error);

  /// What to wait on for the next Process(): the connection's descriptor,
  /// the poll events it needs, and the monotonic time (microseconds,
  /// UINT64_MAX for none) by which Process() is due anyway.
  bool WaitSpec(int* fd, short* events, uint64_t* due_us);

 private:
  std::unique_ptr<BusFunctions> functions_;
  std::function<void(BusMessage&)> on_signal_;
  sd_bus* bus_ = nullptr;
  std::string error_;
};

}  // namespace vyr
