/*
 * Talks to a D-Bus bus through sd-bus functions that are looked up in libsystemd at run time. The
 * connection fills its table of function pointers first and then opens the bus; a failure of
 * either leaves a text in error_, which the later methods test before they touch the bus. Calls
 * and property reads hand their answer to a BusMessage, which owns one reference and reads through
 * the same table, so it must be destroyed before the connection. Signals come the other way: the
 * library's dispatch, run by Process(), reaches the stored handler through a trampoline.
 */
#include "platform/linux/system_bus.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

namespace vyr {

namespace {

// The library reads and writes this struct through a pointer, so the order and types of the fields
// must match its own. The defaults are the unset state, which error_free accepts.
struct sd_bus_error {  // the library's public layout
  const char* name = nullptr;
  const char* message = nullptr;
  int need_free = 0;
};

}  // namespace

SystemdLibrary::SystemdLibrary() : library_("libsystemd.so.0") {}

// The functions of sd-bus this binding uses, found once per connection.
struct BusFunctions {
  // A miss does not stop the look-ups, but it clears all_found for good, so one absent function
  // makes the whole table unusable. Without the library every pointer stays null.
  BusFunctions() {
    if (!library.loaded()) return;
    Find(open_system, "sd_bus_open_system");
    Find(bus_new, "sd_bus_new");
    Find(set_address, "sd_bus_set_address");
    Find(set_bus_client, "sd_bus_set_bus_client");
    Find(start, "sd_bus_start");
    Find(set_interactive, "sd_bus_set_allow_interactive_authorization");
    Find(set_timeout, "sd_bus_set_method_call_timeout");
    Find(is_ready, "sd_bus_is_ready");
    Find(process, "sd_bus_process");
    Find(wait, "sd_bus_wait");
    Find(new_method_call, "sd_bus_message_new_method_call");
    Find(append_basic, "sd_bus_message_append_basic");
    Find(call, "sd_bus_call");
    Find(get_property, "sd_bus_get_property");
    Find(get_property_string, "sd_bus_get_property_string");
    Find(get_property_trivial, "sd_bus_get_property_trivial");
    Find(enter_container, "sd_bus_message_enter_container");
    Find(exit_container, "sd_bus_message_exit_container");
    Find(at_end, "sd_bus_message_at_end");
    Find(peek_type, "sd_bus_message_peek_type");
    Find(skip, "sd_bus_message_skip");
    Find(read_basic, "sd_bus_message_read_basic");
    Find(message_unref, "sd_bus_message_unref");
    Find(error_free, "sd_bus_error_free");
    Find(close_unref, "sd_bus_close_unref");
    Find(add_match, "sd_bus_add_match");
    Find(message_ref, "sd_bus_message_ref");
    Find(get_fd, "sd_bus_get_fd");
    Find(get_events, "sd_bus_get_events");
    Find(get_timeout, "sd_bus_get_timeout");
  }

  // Both tests are needed: without the library the constructor returns before the first look-up,
  // and all_found is still true.
  bool ok() const { return library.loaded() && all_found; }

  template <typename F>
  void Find(F& function, const char* name) {
    if (!library.Find(function, name)) all_found = false;
  }

  SystemdLibrary library;
  bool all_found = true;

  int (*open_system)(sd_bus**) = nullptr;
  int (*bus_new)(sd_bus**) = nullptr;
  int (*set_address)(sd_bus*, const char*) = nullptr;
  int (*set_bus_client)(sd_bus*, int) = nullptr;
  int (*start)(sd_bus*) = nullptr;
  int (*set_interactive)(sd_bus*, int) = nullptr;
  int (*set_timeout)(sd_bus*, uint64_t) = nullptr;
  int (*is_ready)(sd_bus*) = nullptr;
  int (*process)(sd_bus*, sd_bus_message**) = nullptr;
  int (*wait)(sd_bus*, uint64_t) = nullptr;
  int (*new_method_call)(sd_bus*, sd_bus_message**, const char*, const char*, const char*,
                         const char*) = nullptr;
  int (*append_basic)(sd_bus_message*, char, const void*) = nullptr;
  int (*call)(sd_bus*, sd_bus_message*, uint64_t, sd_bus_error*, sd_bus_message**) = nullptr;
  int (*get_property)(sd_bus*, const char*, const char*, const char*, const char*, sd_bus_error*,
                      sd_bus_message**, const char*) = nullptr;
  int (*get_property_string)(sd_bus*, const char*, const char*, const char*, const char*,
                             sd_bus_error*, char**) = nullptr;
  int (*get_property_trivial)(sd_bus*, const char*, const char*, const char*, const char*,
                              sd_bus_error*, char, void*) = nullptr;
  int (*enter_container)(sd_bus_message*, char, const char*) = nullptr;
  int (*exit_container)(sd_bus_message*) = nullptr;
  int (*at_end)(sd_bus_message*, int) = nullptr;
  int (*peek_type)(sd_bus_message*, char*, const char**) = nullptr;
  int (*skip)(sd_bus_message*, const char*) = nullptr;
  int (*read_basic)(sd_bus_message*, char, void*) = nullptr;
  sd_bus_message* (*message_unref)(sd_bus_message*) = nullptr;
  void (*error_free)(sd_bus_error*) = nullptr;
  sd_bus* (*close_unref)(sd_bus*) = nullptr;
  int (*add_match)(sd_bus*, void**, const char*, int (*)(sd_bus_message*, void*, sd_bus_error*),
                   void*) = nullptr;
  sd_bus_message* (*message_ref)(sd_bus_message*) = nullptr;
  int (*get_fd)(sd_bus*) = nullptr;
  int (*get_events)(sd_bus*) = nullptr;
  int (*get_timeout)(sd_bus*, uint64_t*) = nullptr;
};

namespace {

// The error of one call, freed with it.
class CallError {
 public:
  explicit CallError(const BusFunctions& functions) : functions_(functions) {}
  // Calls through the table, so a CallError may be made only when the table is complete. The
  // methods below ensure that by returning early when error_ is set.
  ~CallError() { functions_.error_free(&error_); }
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;

  sd_bus_error* get() { return &error_; }

  // The error's message, else its name, else the local failure's text.
  std::string Text(int r) const {
    if (error_.message != nullptr && *error_.message != '\0') return error_.message;
    if (error_.name != nullptr) return error_.name;
    // sd-bus reports a failure as a negative errno value, so the sign is turned: -2 becomes
    // strerror(2), "No such file or directory".
    return std::strerror(-r);
  }

 private:
  const BusFunctions& functions_;
  sd_bus_error error_;
};

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

BusMessage::~BusMessage() {
  if (message_ != nullptr) functions_->message_unref(message_);
}

bool BusMessage::Enter(char type, const char* contents) {
  // The library gives 0 at the end of an array and a negative number on an error, so only a
  // positive result means that the container was entered.
  return message_ != nullptr && functions_->enter_container(message_, type, contents) > 0;
}

bool BusMessage::Exit() { return message_ != nullptr && functions_->exit_container(message_) >= 0; }

// A missing message and a negative result both count as the end, so a loop that runs until AtEnd()
// stops on an error too. The 0 asks about the current container, not the whole message.
bool BusMessage::AtEnd() { return message_ == nullptr || functions_->at_end(message_, 0) != 0; }

bool BusMessage::Peek(char* type, std::string* contents) {
  // Stays null for a type without contents, such as a plain string; the caller then gets an empty
  // text.
  const char* text = nullptr;
  if (message_ == nullptr || functions_->peek_type(message_, type, &text) <= 0) return false;
  *contents = text != nullptr ? text : "";
  return true;
}

bool BusMessage::Skip(const char* types) {
  return message_ != nullptr && functions_->skip(message_, types) >= 0;
}

bool BusMessage::ReadText(char type, std::string* value, std::string* error) {
  // Points into memory that the message owns, hence the copy into `value`, which stays valid after
  // the message is released.
  const char* text = nullptr;
  const int r = message_ == nullptr ? -EINVAL : functions_->read_basic(message_, type, &text);
  if (r <= 0 || text == nullptr) {
    SetError(error, std::strerror(-r));
    return false;
  }
  *value = text;
  return true;
}

bool BusMessage::ReadUint32(uint32_t* value, std::string* error) {
  const int r = message_ == nullptr ? -EINVAL : functions_->read_basic(message_, 'u', value);
  if (r <= 0) SetError(error, std::strerror(-r));
  return r > 0;
}

bool BusMessage::ReadBool(bool* value) {
  int b = 0;  // the library reads a boolean as an int
  if (message_ == nullptr || functions_->read_basic(message_, 'b', &b) <= 0) return false;
  *value = b != 0;
  return true;
}

// The copy gets the lowest free number from 3 up, so it never takes the place of standard input,
// output or error. When the copying fails, fcntl itself returns the -1 that callers test for.
int BusMessage::TakeFd() {
  int fd = -1;
  if (message_ == nullptr || functions_->read_basic(message_, 'h', &fd) <= 0 || fd < 0) return -1;
  // The message's own copy closes with the message.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

SystemBus::SystemBus(const Options& options) : functions_(std::make_unique<BusFunctions>()) {
  const BusFunctions& f = *functions_;
  if (!f.ok()) {
    error_ = "cannot load libsystemd.so.0";
    return;
  }
  int r;
  if (options.address.empty()) {
    r = f.open_system(&bus_);
  } else {
    // The address and the client role must be set before start, which opens the connection; as a
    // bus client it begins with the greeting that WaitReady() waits for. The first negative `r`
    // skips the steps after it and is the one reported. bus_ may be set even then, and the
    // destructor releases it.
    r = f.bus_new(&bus_);
    if (r >= 0) r = f.set_address(bus_, options.address.c_str());
    if (r >= 0) r = f.set_bus_client(bus_, 1);
    if (r >= 0) r = f.start(bus_);
  }
  if (r >= 0 && options.interactive) r = f.set_interactive(bus_, 1);
  if (r >= 0 && options.call_timeout_us != 0) r = f.set_timeout(bus_, options.call_timeout_us);
  if (r < 0) error_ = std::string("cannot connect to the system bus: ") + std::strerror(-r);
}

// The bus is closed in the body, while functions_ still keeps the library loaded; the members go
// only afterwards. With an incomplete table bus_ is null, so no null pointer is called.
SystemBus::~SystemBus() {
  // Not flushed: a flush waits, without a limit, for a bus that never
  // greeted the connection.
  if (bus_ != nullptr) functions_->close_unref(bus_);
}

bool SystemBus::SetCallTimeout(uint64_t timeout_us) {
  return error_.empty() && functions_->set_timeout(bus_, timeout_us) >= 0;
}

bool SystemBus::WaitReady(std::chrono::steady_clock::time_point deadline, bool* expired) {
  if (!error_.empty()) return false;
  const BusFunctions& f = *functions_;
  for (;;) {
    // Positive means greeted, 0 not yet, negative a failed connection; only 0 keeps the loop
    // going.
    const int ready = f.is_ready(bus_);
    if (ready != 0) return ready > 0;
    // Each round moves the handshake one step on; merely waiting on the descriptor would never
    // complete it.
    const int processed = f.process(bus_, nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;  // more may be ready without waiting
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 900 ns left become 0 and count as expired. The test also keeps
    // a negative remainder from the unsigned conversion below, where -1 would turn into
    // UINT64_MAX, a wait without limit.
    if (left.count() <= 0) {
      // Written only when the deadline passed, so the caller sets it to false beforehand to tell
      // this case from a failed bus.
      if (expired != nullptr) *expired = true;
      return false;
    }
    if (f.wait(bus_, static_cast<uint64_t>(left.count())) < 0) return false;
  }
}

bool SystemBus::Call(const char* destination, const std::string& path, const char* interface,
                     const char* method, const std::vector<std::string>& texts, uint64_t timeout_us,
                     BusMessage* reply, std::string* error) {
  if (!error_.empty()) {
    SetError(error, error_);
    return false;
  }
  const BusFunctions& f = *functions_;
  CallError call_error(f);
  sd_bus_message* call = nullptr;
  int r = f.new_method_call(bus_, &call, destination, path.c_str(), interface, method);
  // Once a step has failed, the remaining arguments and the call itself are skipped, and `r`
  // carries that first error to the end.
  for (const std::string& text : texts) {
    if (r >= 0) r = f.append_basic(call, 's', text.c_str());
  }
  sd_bus_message* answer = nullptr;
  if (r >= 0) r = f.call(bus_, call, timeout_us, call_error.get(), &answer);
  // The call does not take over the request, so this reference is dropped whether it succeeded or
  // not.
  if (call != nullptr) f.message_unref(call);
  // The reply takes over the reference in `answer` and drops it in its destructor, but only
  // borrows the function table. After a failure `answer` is null, and the reply's methods then
  // report an end or a failure.
  reply->functions_ = &f;
  reply->message_ = answer;
  if (r < 0) SetError(error, call_error.Text(r));
  return r >= 0;
}

bool SystemBus::GetProperty(const char* destination, const std::string& path, const char* interface,
                            const char* member, const char* type, BusMessage* reply,
                            std::string* error) {
  if (!error_.empty()) {
    SetError(error, error_);
    return false;
  }
  const BusFunctions& f = *functions_;
  CallError call_error(f);
  sd_bus_message* answer = nullptr;
  // The bus wraps a property in a variant; the library checks it against `type` and enters it, so
  // the caller reads the value directly.
  const int r = f.get_property(bus_, destination, path.c_str(), interface, member, call_error.get(),
                               &answer, type);
  reply->functions_ = &f;
  reply->message_ = answer;
  if (r < 0) SetError(error, call_error.Text(r));
  return r >= 0;
}

bool SystemBus::GetText(const char* destination, const std::string& path, const char* interface,
                        const char* member, std::string* value) {
  if (!error_.empty()) return false;
  const BusFunctions& f = *functions_;
  CallError call_error(f);
  char* text = nullptr;
  const bool ok = f.get_property_string(bus_, destination, path.c_str(), interface, member,
                                        call_error.get(), &text) >= 0;
  if (ok && text != nullptr) *value = text;
  // The library allocates the text with malloc and leaves it to the caller. Freeing null is
  // harmless, so the failure path needs no branch; `value` keeps its old content there.
  std::free(text);
  return ok;
}

bool SystemBus::GetUint32(const char* destination, const std::string& path, const char* interface,
                          const char* member, uint32_t* value) {
  if (!error_.empty()) return false;
  const BusFunctions& f = *functions_;
  CallError call_error(f);
  // The library writes straight into `value`, so the type letter must match its width: 'u' is 32
  // bits.
  return f.get_property_trivial(bus_, destination, path.c_str(), interface, member,
                                call_error.get(), 'u', value) >= 0;
}

bool SystemBus::AddMatch(const std::string& match, std::function<void(BusMessage&)> on_signal,
                         std::string* error) {
  if (!error_.empty()) {
    SetError(error, error_);
    return false;
  }
  // Stored before the match is added, because the trampoline reads it from the connection. Matches
  // share this one member, so a second AddMatch() changes the handler of the first as well.
  on_signal_ = std::move(on_signal);
  // The library takes a plain C function pointer, so the lambda captures nothing and finds the
  // connection through `userdata`.
  auto trampoline = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    auto* self = static_cast<SystemBus*>(userdata);
    BusMessage message;
    message.functions_ = self->functions_.get();
    // The library keeps its own reference to `m`; the extra one taken here balances the release in
    // the destructor of `message`.
    message.message_ = self->functions_->message_ref(m);
    self->on_signal_(message);
    // 0 lets the library go on to other handlers of the same message.
    return 0;
  };
  // A floating match: it lives as long as the connection.
  const int r = functions_->add_match(bus_, nullptr, match.c_str(), trampoline, this);
  if (r < 0) SetError(error, std::string("cannot watch the bus: ") + std::strerror(-r));
  return r >= 0;
}

bool SystemBus::Process(bool* more, std::string* error) {
  if (!error_.empty()) {
    SetError(error, error_);
    return false;
  }
  // With null for the message, the library only dispatches to the handlers and hands nothing back.
  // One call does one step, so the caller repeats it while `more` is true.
  const int r = functions_->process(bus_, nullptr);
  if (r < 0) {
    SetError(error, std::string("the system bus failed: ") + std::strerror(-r));
    return false;
  }
  *more = r > 0;
  return true;
}

bool SystemBus::WaitSpec(int* fd, short* events, uint64_t* due_us) {
  if (!error_.empty()) return false;
  const BusFunctions& f = *functions_;
  *fd = f.get_fd(bus_);
  const int e = f.get_events(bus_);
  // `*fd` is already written when this fails, so the outputs count only when the result is true.
  if (*fd < 0 || e < 0 || f.get_timeout(bus_, due_us) < 0) return false;
  *events = static_cast<short>(e);
  return true;
}

}  // namespace vyr
