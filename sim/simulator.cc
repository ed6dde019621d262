/*
 * Runs a simulated board behind a pty from a single loop that sleeps in poll. Bytes from the port
 * gather in burst_ until the line falls quiet, then go to the board as one message. Its replies
 * pass through the fault settings into output_ and are written when their time comes. Control
 * lines from standard input or the FIFO change those settings, the board or the pty between
 * passes. Signals arrive through a descriptor too, so no state here needs a lock.
 */
#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <utility>

namespace vyr::sim {
namespace {

constexpr int64_t kBurstGapMs = 20;     // a quiet gap this long ends an input burst
constexpr int64_t kSplitGapMs = 120;    // well above the host's 50 ms burst gap
constexpr uint8_t kGarbageByte = 0xA5;  // appended to replies by the garbage fault

}  // namespace

// The member order in the class matters: InitialParams reads opts_ and may write load_note_, and
// the logger handed to the board uses start_, so all three must be declared before board_.
Simulator::Simulator(const Options& o)
    : opts_(o), start_(std::chrono::steady_clock::now()), board_(InitialParams(), Logger()) {
  board_.set_model(o.model);
  board_.set_version(o.version);
  board_.set_second_ms(o.second_ms);
  board_.set_period_override_ms(o.period_ms);
  board_.set_params_file(o.params_file);
  board_.set_hang_at_write(o.hang_at_write);
  board_.set_noisy_reads(o.noisy_reads);
  board_.set_noisy_next(o.noisy_next);
  // Without a port directory alias_ stays empty, which the rest of the class takes to mean that no
  // alias is wanted.
  if (!o.port_dir.empty()) alias_ = o.port_dir + "/" + o.name;
}

int Simulator::Run() {
  if (!SetUpSignals() || !OpenControlFifo() || !OpenPort()) return 1;
  board_.PowerOn(NowMs());
  // The note was taken during construction and is held back until here, so that it follows the
  // port lines and the power-on.
  if (!load_note_.empty()) Log(load_note_);
  while (!quit_) {
    const int64_t now = NowMs();
    board_.Tick(now);
    if (replug_at_ms_ && now >= *replug_at_ms_) Replug();
    if (!burst_.empty() && now - last_rx_ms_ >= kBurstGapMs) {
      std::vector<uint8_t> burst;
      // The swap leaves burst_ empty, so bytes read later start a new burst.
      burst.swap(burst_);
      std::vector<Reply> replies = board_.HandleBurst(burst, now);
      const bool read = std::any_of(replies.begin(), replies.end(),
                                    [](const Reply& r) { return r.kind == Reply::Kind::kParams; });
      // Works once: the setting is cleared, and every reply to this burst is dropped, not just the
      // parameters. The board has still handled the burst.
      if (read && unplug_at_read_ms_) {
        // Gone before the answer leaves: the host's read meets a line that hangs up.
        const int64_t replug_ms = *unplug_at_read_ms_;
        unplug_at_read_ms_.reset();
        Unplug(replug_ms);
      } else {
        for (Reply& r : replies) Schedule(std::move(r), now);
      }
    }
    // Uses the same `now` as Schedule, so a reply with a delay of 0 goes out in this very pass.
    SendDue(now);
    WaitForWork(now);
  }
  pty_.Close();
  // Unplug has already removed the alias, so it is removed here only while the line is up.
  if (!alias_.empty() && !unplugged_) RemoveAlias(alias_, pty_.path());
  if (fifo_fd_ >= 0) close(fifo_fd_);
  if (made_fifo_) unlink(opts_.control_fifo.c_str());
  return 0;
}

// The file is applied first and the options after it, so a value given as an option wins over the
// stored one.
BoardParams Simulator::InitialParams() {
  BoardParams p;
  if (!opts_.params_file.empty()) {
    if (LoadParamsFile(opts_.params_file, &p)) {
      load_note_ = "params loaded " + DescribeParams(p);
    } else if (access(opts_.params_file.c_str(), F_OK) == 0) {
      // A file that does not exist yet is no error and leaves no note; only one that is there but
      // cannot be loaded is reported.
      load_note_ = "error cannot read params file " + opts_.params_file;
    }
  }
  if (opts_.start_delay) p.start_delay_s = static_cast<uint16_t>(*opts_.start_delay);
  if (opts_.period) p.watchdog_period_s = static_cast<uint16_t>(*opts_.period);
  if (opts_.pc_width) p.pc_reset_width_30ms = static_cast<uint8_t>(*opts_.pc_width);
  if (opts_.modem_width) p.modem_reset_width_s = static_cast<uint8_t>(*opts_.modem_width);
  if (opts_.with_pc) p.modem_reset_with_pc = *opts_.with_pc == 1;
  return p;
}

Board::LogFn Simulator::Logger() {
  return [this](std::string_view line) { Log(line); };
}

int64_t Simulator::NowUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

void Simulator::Log(std::string_view message) {
  const int64_t us = NowUs();
  // At 1234567 us this prints "[    1.234]": 1 whole second, then 1234 ms modulo 1000. The length
  // is passed along because a string_view need not end in a null byte.
  std::printf("[%5lld.%03lld] %.*s\n", static_cast<long long>(us / 1000000),
              static_cast<long long>(us / 1000 % 1000), static_cast<int>(message.size()),
              message.data());
  // Standard output to a pipe is block buffered; the flush lets a waiting reader see each line at
  // once.
  std::fflush(stdout);
}

bool Simulator::SetUpSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // The signals must be blocked for signalfd to receive them; otherwise their default action would
  // end the process before Run could clean up.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) {
    std::fprintf(stderr, "vyr_lumo_sim: signalfd: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

bool Simulator::OpenPort() {
  std::string error;
  // The result is not checked, since the directory may well exist from an earlier run.
  if (!alias_.empty()) mkdir(opts_.port_dir.c_str(), 0755);
  if (!pty_.Open(&error) || (!alias_.empty() && !PointAlias(alias_, pty_.path(), &error))) {
    std::fprintf(stderr, "vyr_lumo_sim: %s\n", error.c_str());
    return false;
  }
  AnnouncePort();
  return true;
}

void Simulator::AnnouncePort() {
  Log("pty " + pty_.path());
  if (!alias_.empty()) Log("alias " + alias_);
}

void Simulator::Hangup() {
  if (unplugged_) {
    Log("error hangup: unplugged");
    return;
  }
  // The new pty is opened before the old one is closed so that it gets a different number.
  Pty fresh;
  std::string error;
  const std::string old_path = pty_.path();
  // When no new pty can be had, the old line stays in use with its input and replies untouched.
  if (!fresh.Open(&error)) {
    Log("error hangup: " + error);
    return;
  }
  pty_.Close();
  pty_ = std::move(fresh);
  // Half-received input and unsent replies belong to the old line and must not show up on the new
  // one.
  burst_.clear();
  output_.clear();
  if (!alias_.empty() && !PointAlias(alias_, pty_.path(), &error)) Log("error " + error);
  Log("event hangup");
  AnnouncePort();
}

void Simulator::Unplug(int64_t replug_ms) {
  if (unplugged_) {
    Log("error unplug: already unplugged");
    return;
  }
  const std::string old_path = pty_.path();
  pty_.Close();
  if (!alias_.empty()) RemoveAlias(alias_, old_path);
  unplugged_ = true;
  burst_.clear();
  output_.clear();
  // With 0 no timer is set, and the line stays away until a "replug" command.
  if (replug_ms > 0) replug_at_ms_ = NowMs() + replug_ms;
  Log("event unplug");
}

void Simulator::Replug() {
  // Cleared before anything else, so that a manual replug cancels the timed one and a failed
  // attempt is not repeated on every pass.
  replug_at_ms_.reset();
  if (!unplugged_) {
    Log("error replug: not unplugged");
    return;
  }
  std::string error;
  if (!pty_.Open(&error) || (!alias_.empty() && !PointAlias(alias_, pty_.path(), &error))) {
    // Stays unplugged; a later replug may succeed.
    pty_.Close();
    Log("error replug: " + error);
    return;
  }
  unplugged_ = false;
  Log("event replug");
  AnnouncePort();
}

void Simulator::Schedule(Reply reply, int64_t now) {
  if (silent_) {
    Log("tx suppressed (silent)");
    return;
  }
  Pending first{now + delay_ms_, std::move(reply.bytes), {std::move(reply.log)}};
  // SendDue looks only at the front, so due times must not decrease along the queue. If a reply
  // waits for 1500 and the delay is then cut to 0 at 1100, the new reply also gets 1500.
  if (!output_.empty()) first.due_ms = std::max(first.due_ms, output_.back().due_ms);
  if (reply.kind == Reply::Kind::kAck && wrong_ack_) {
    first.bytes = "X";
    first.logs = {"tx X"};
  }
  std::optional<Pending> tail;
  // A 9-byte reply leaves as 4 bytes and, 120 ms later, the other 5. A single byte, such as the
  // wrong ack, is never split.
  if (split_ && first.bytes.size() >= 2) {
    const size_t half = first.bytes.size() / 2;
    const std::string rest = first.bytes.substr(half);
    first.bytes.resize(half);
    tail = Pending{first.due_ms + kSplitGapMs,
                   rest,
                   {"tx split tail " + std::to_string(rest.size()) + " bytes"}};
  }
  // The garbage byte goes after the whole reply, so with a split it belongs to the tail; it is not
  // counted in the tail's own log line.
  Pending& last = tail ? *tail : first;
  if (garbage_) {
    last.bytes.push_back(static_cast<char>(kGarbageByte));
    char hex[40];
    std::snprintf(hex, sizeof hex, "tx garbage 1 bytes: %02X", kGarbageByte);
    last.logs.push_back(hex);
  }
  output_.push_back(std::move(first));
  if (tail) output_.push_back(std::move(*tail));
}

void Simulator::SendDue(int64_t now) {
  while (!output_.empty() && output_.front().due_ms <= now) {
    Pending p = std::move(output_.front());
    // Taken off the queue before the write, so a failed or short write is logged but not tried
    // again.
    output_.pop_front();
    const ssize_t n = write(pty_.master(), p.bytes.data(), p.bytes.size());
    for (const std::string& line : p.logs) Log(line);
    if (n != static_cast<ssize_t>(p.bytes.size())) {
      Log(std::string("error tx: ") + (n < 0 ? std::strerror(errno) : "short write"));
    }
  }
}

// Sleeps until the earliest of the board's deadline, the end of the burst, the next reply and the
// timed replug. With `now` at 1000 and the last byte at 995, the burst ends at 1015 and poll waits
// at most 15 ms.
void Simulator::WaitForWork(int64_t now) {
  std::optional<int64_t> wake = board_.NextDeadline();
  auto earliest = [&](int64_t t) { wake = wake ? std::min(*wake, t) : t; };
  if (!burst_.empty()) earliest(last_rx_ms_ + kBurstGapMs);
  if (!output_.empty()) earliest(output_.front().due_ms);
  if (replug_at_ms_) earliest(*replug_at_ms_);
  int timeout = -1;
  // A time already past gives 0, so poll returns at once. The cap keeps the value within int;
  // waking early does no harm, as the loop works out its deadlines again.
  if (wake) timeout = static_cast<int>(std::clamp<int64_t>(*wake - now, 0, 60000));

  // A descriptor of -1 (no pty while unplugged, no FIFO) is left out by poll.
  pollfd fds[4] = {{pty_.master(), POLLIN, 0},
                   {signal_fd_, POLLIN, 0},
                   {stdin_fd_, POLLIN, 0},
                   {fifo_fd_, POLLIN, 0}};
  if (poll(fds, 4, timeout) < 0) return;
  if (fds[0].revents & POLLIN) ReadPort();
  if (fds[1].revents & POLLIN) {
    signalfd_siginfo info;
    if (read(signal_fd_, &info, sizeof info) > 0) {
      Log("event signal " + std::to_string(info.ssi_signo));
      quit_ = true;
    }
  }
  // A closed pipe can report POLLHUP without POLLIN. ReadControl must still run then, to meet the
  // end of input and drop the descriptor, or poll would return at once forever.
  if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) ReadControl(&stdin_fd_, &stdin_line_);
  if (fds[3].revents & POLLIN) ReadControl(&fifo_fd_, &fifo_line_);
}

bool Simulator::OpenControlFifo() {
  const std::string& path = opts_.control_fifo;
  if (path.empty()) return true;
  if (mkfifo(path.c_str(), 0600) == 0) {
    made_fifo_ = true;
  } else if (errno != EEXIST) {
    std::fprintf(stderr, "vyr_lumo_sim: control FIFO %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // Opened for writing as well, so that the FIFO never reports the end of its input while no
  // writer has it open: each script's echo is one more writer that comes and goes.
  fifo_fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  // EEXIST from mkfifo says only that the path is taken, perhaps by an ordinary file, hence the
  // check of its type.
  if (fifo_fd_ < 0 || fstat(fifo_fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr, "vyr_lumo_sim: control FIFO %s: %s\n", path.c_str(),
                 fifo_fd_ < 0 ? std::strerror(errno) : "not a FIFO");
    return false;
  }
  return true;
}

void Simulator::ReadPort() {
  uint8_t buf[256];
  const ssize_t n = read(pty_.master(), buf, sizeof buf);
  if (n <= 0) return;
  burst_.insert(burst_.end(), buf, buf + n);
  // The time is taken afresh because poll may have slept since the pass began; each read starts
  // the quiet gap over.
  last_rx_ms_ = NowMs();
}

// A line may come in pieces: "sil" and then "ent on\n" make one command. Each source keeps its own
// `pending`, so pieces from the two do not mix.
void Simulator::ReadControl(int* fd, std::string* pending) {
  char buf[512];
  const ssize_t n = read(*fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // An unfinished last line is not carried out.
  if (n <= 0) {
    // Without a controller the board simply goes on running.
    *fd = -1;
    return;
  }
  pending->append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = pending->find('\n')) != std::string::npos) {
    std::string line = pending->substr(0, nl);
    pending->erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) Control(line);
  }
}

void Simulator::Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd;
  // Skips the blanks before the argument but keeps those after it, so "silent on " with a trailing
  // space is refused.
  std::getline(in >> std::ws, arg);
  // Returns false and leaves the flag alone for anything but "on" or "off".
  auto on_off = [&](bool* flag) {
    if (arg != "on" && arg != "off") return false;
    *flag = arg == "on";
    return true;
  };
  bool ok = true;
  bool echo = true;
  if (cmd == "silent") {
    ok = on_off(&silent_);
  } else if (cmd == "split") {
    ok = on_off(&split_);
  } else if (cmd == "garbage") {
    ok = on_off(&garbage_);
  } else if (cmd == "wrong-ack") {
    ok = on_off(&wrong_ack_);
  } else if (cmd == "hang-at-write") {
    bool on = false;
    ok = on_off(&on);
    if (ok) board_.set_hang_at_write(on);
  } else if (cmd == "noisy-reads") {
    long v = 0;
    ok = ParseLong(arg.c_str(), 0, 1000000, &v);
    if (ok) board_.set_noisy_reads(static_cast<unsigned>(v));
  } else if (cmd == "noisy-next") {
    long v = 0;
    ok = ParseLong(arg.c_str(), 0, 1000000, &v);
    if (ok) board_.set_noisy_next(static_cast<unsigned>(v));
  } else if (cmd == "delay") {
    long v = 0;
    ok = ParseLong(arg.c_str(), 0, 3600000, &v);
    // Applies to replies scheduled from now on; those already queued keep their times.
    if (ok) delay_ms_ = v;
  } else if (cmd == "model") {
    Model m;
    ok = ParseModel(arg, &m);
    if (ok) board_.set_model(m);
  } else if (cmd == "version") {
    ok = !arg.empty();
    if (ok) board_.set_version(arg);
  } else if (cmd == "hangup") {
    // Logged before acting, with the common echo turned off, so that the command's line comes
    // ahead of the events it causes.
    Log("ctl " + line);
    echo = false;
    Hangup();
  } else if (cmd == "unplug" || cmd == "unplug-at-read") {
    long ms = 0;
    // A bare "unplug" means 0, no timed return; "unplug-at-read" needs its number, though that may
    // be 0.
    ok = arg.empty() ? cmd == "unplug" : ParseLong(arg.c_str(), 0, 3600000, &ms);
    if (ok) {
      Log("ctl " + line);
      echo = false;
      if (cmd == "unplug")
        Unplug(ms);
      else
        unplug_at_read_ms_ = ms;
    }
  } else if (cmd == "replug") {
    Log("ctl " + line);
    echo = false;
    Replug();
  } else if (cmd == "power-cycle") {
    Log("ctl " + line);
    echo = false;
    Log("event power-on");
    // Restarts only the board: the pty, burst_ and output_ stay as they are.
    board_.PowerOn(NowMs());
  } else if (cmd == "status") {
    echo = false;
    Log(board_.Status(NowMs()));
  } else if (cmd == "quit") {
    // The loop ends after the current pass, and replies still queued are not sent.
    quit_ = true;
  } else {
    ok = false;
  }
  if (!ok) {
    Log("ctl error: " + line);
  } else if (echo) {
    Log("ctl " + line);
  }
}

}  // namespace vyr::sim
