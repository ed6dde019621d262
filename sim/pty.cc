#include "sim/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

namespace vyr::sim {

bool Pty::Open(std::string* error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return Fail("posix_openpt", error);
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    return Fail("pty setup", error);
  }
  path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return Fail("open slave", error);
  termios tio{};
  if (tcgetattr(slave_, &tio) != 0) return Fail("tcgetattr", error);
  cfmakeraw(&tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(slave_, TCSANOW, &tio) != 0) return Fail("tcsetattr", error);
  const int flags = fcntl(master_, F_GETFL);
  if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail("fcntl", error);
  }
  return true;
}

bool Pty::Fail(const char* what, std::string* error) {
  *error = std::string(what) + ": " + std::strerror(errno);
  Close();
  return false;
}

bool PointAlias(const std::string& alias, const std::string& target, std::string* error) {
  const std::string tmp = alias + ".tmp" + std::to_string(getpid());
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), alias.c_str()) != 0) {
    *error = "alias " + alias + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

void RemoveAlias(const std::string& alias, const std::string& target) {
  char buf[256];
  const ssize_t n = readlink(alias.c_str(), buf, sizeof buf - 1);
  if (n < 0) return;
  buf[n] = '\0';
  if (target == buf) unlink(alias.c_str());
}

}  // namespace vyr::sim
