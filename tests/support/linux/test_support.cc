// The Linux side of the support core: folders, files and the environment
// through the system's calls.
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file.h"

namespace vyr::test {

// mkdtemp replaces the six X's of tmpl in place, so the template must be a writable array.
TempDir::TempDir() {
  char tmpl[] = "/tmp/vyr_test.XXXXXX";
  char* p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
  // mkdtemp creates the folder with mode 0700; 0755 lets processes of other users enter it, such
  // as a Child started under another uid.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The umask narrows the mode given here, and a file that already exists keeps its old one; the
  // chmod after the write sets exactly `mode`. With umask 022, 0666 gives 0644 until then.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  WriteAll(fd, text);
  ::close(fd);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Read before Set changes it. A variable that was unset leaves old_ empty, and the destructor
  // then removes it.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(old_); }

void ScopedEnv::Set(const std::optional<std::string>& value) {
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace vyr::test
