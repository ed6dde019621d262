// The simulator's end of the serial line: a pseudo terminal whose slave side looks like a raw
// serial port, and the alias (a symbolic link) that names it like a port.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

namespace vyr::sim {

/// A pseudo terminal that looks like a raw serial line from the slave side.
class Pty {
 public:
  Pty() = default;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  Pty& operator=(Pty&& other) noexcept {
    std::swap(master_, other.master_);
    std::swap(slave_, other.slave_);
    std::swap(path_, other.path_);
    return *this;
  }
  ~Pty() { Close(); }

  /// Opens a new master and keeps one slave descriptor of its own, so that the master
  /// neither hangs up nor reports EIO while no client has the port open.
  bool Open(std::string* error);

  void Close() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
  }

  int master() const { return master_; }
  const std::string& path() const { return path_; }

 private:
  bool Fail(const char* what, std::string* error);

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

/// Points the alias at `target`, replacing whatever link was there.
bool PointAlias(const std::string& alias, const std::string& target, std::string* error);

/// Removes the alias only while it still points at `target`: another simulator may own it now.
void RemoveAlias(const std::string& alias, const std::string& target);

}  // namespace vyr::sim
