// What an ordinary user can plant where the service keeps its files, and
// what the service then does: the plants are made by a process running as
// nobody, the service's side as root.
#include "platform/service_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/board_lock.h"
#include "platform/file.h"
#include "platform/log_file.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

using test::TempDir;

constexpr uid_t kNobody = 65534;

// Runs `plant` in a child process as nobody; true when it returned true.
bool AsNobody(const std::function<bool()>& plant) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool ok =
        ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && plant();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct Facts {
  bool exists = false;
  bool link = false;
  uid_t uid = 0;
  mode_t mode = 0;
};

Facts Look(const std::string& path) {
  struct stat st {};
  Facts f;
  if (::lstat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.link = S_ISLNK(st.st_mode);
  f.uid = st.st_uid;
  f.mode = st.st_mode & 07777;
  return f;
}

// The one entry of `dir` whose name begins with `prefix`, or "".
std::string AsideOf(const std::string& dir, const std::string& prefix) {
  std::string found;
  for (const std::string& name : FolderEntries(dir))
    if (name.rfind(prefix, 0) == 0) found = dir + "/" + name;
  return found;
}

class PlantedByAUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "planting as nobody needs root (run as root)";
    // A folder anyone may create names in, as under /tmp.
    open_ = dir_ / "open";
    ASSERT_EQ(::mkdir(open_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_.c_str(), 01777), 0);
  }

  TempDir dir_;
  std::string open_;
};

TEST_F(PlantedByAUser, FolderMadeFirstIsMovedAsideAndMadeAnew) {
  const std::string state = open_ + "/state";
  ASSERT_TRUE(AsNobody([&] {
    return ::mkdir(state.c_str(), 0777) == 0 && ::chmod(state.c_str(), 0777) == 0 &&
           ReplaceFile(state + "/reset_history.txt", "false records\n", nullptr);
  }));
  ASSERT_EQ(Look(state).uid, kNobody);

  const FolderCheck check = SecureServiceFolder(state);
  EXPECT_TRUE(check.usable);
  ASSERT_EQ(check.said.size(), 1u);
  EXPECT_NE(check.said[0].find("owned by another account (uid 65534): moved aside to " + state +
                               ".untrusted."),
            std::string::npos)
      << check.said[0];
  const Facts made = Look(state);
  EXPECT_TRUE(made.exists);
  EXPECT_EQ(made.uid, 0u);
  EXPECT_EQ(made.mode, 0755u);
  EXPECT_TRUE(FolderEntries(state).empty());
  const std::string aside = AsideOf(open_, "state.untrusted.");
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(ReadFile(aside + "/reset_history.txt").value_or(""), "false records\n")
      << "kept for whoever looks into it";

  // Checked again, all is as it should be.
  EXPECT_TRUE(SecureServiceFolder(state).said.empty());
}

TEST_F(PlantedByAUser, LinkInPlaceOfTheFolderIsMovedAsideNotFollowed) {
  const std::string target = dir_ / "elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_TRUE(ReplaceFile(target + "/precious", "keep\n", nullptr));
  const std::string state = open_ + "/state";
  ASSERT_TRUE(AsNobody([&] { return ::symlink(target.c_str(), state.c_str()) == 0; }));

  const FolderCheck check = SecureServiceFolder(state);
  ASSERT_EQ(check.said.size(), 1u);
  EXPECT_NE(check.said[0].find("is a symbolic link: moved aside"), std::string::npos)
      << check.said[0];
  EXPECT_FALSE(Look(state).link);
  EXPECT_EQ(Look(state).uid, 0u);
  EXPECT_TRUE(Look(AsideOf(open_, "state.untrusted.")).link);
  EXPECT_EQ(Look(target).mode, 0700u) << "what the link led to is left alone";
  EXPECT_EQ(ReadFile(target + "/precious").value_or(""), "keep\n");
}

// What an older version left too open: tightened in place, its history
// kept; only what another account put in it goes aside.
TEST_F(PlantedByAUser, FolderLeftOpenIsTightenedAndForeignFilesMovedAside) {
  const std::string state = dir_ / "state";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
  ASSERT_TRUE(ReplaceFile(state + "/reset_history.txt", "ours\n", nullptr));
  ASSERT_EQ(::chmod((state + "/reset_history.txt").c_str(), 0666), 0);
  ASSERT_TRUE(AsNobody(
      [&] { return ReplaceFile(state + "/status.json", "{\"running\":false}\n", nullptr); }));
  ASSERT_EQ(Look(state + "/status.json").uid, kNobody);

  const FolderCheck check = SecureServiceFolder(state);
  EXPECT_TRUE(check.usable);
  std::string all;
  for (const std::string& line : check.said) all += line + "\n";
  EXPECT_EQ(check.said.size(), 3u) << all;
  EXPECT_NE(
      all.find("Folder " + state + " has mode 0777, more than 0755: its permissions set again"),
      std::string::npos)
      << all;
  EXPECT_NE(all.find("reset_history.txt has mode 0666, more than 0644"), std::string::npos) << all;
  EXPECT_NE(all.find("status.json is owned by another account (uid 65534): moved aside"),
            std::string::npos)
      << all;
  EXPECT_EQ(Look(state).mode, 0755u);
  EXPECT_EQ(Look(state + "/reset_history.txt").mode, 0644u);
  EXPECT_EQ(ReadFile(state + "/reset_history.txt").value_or(""), "ours\n");
  EXPECT_FALSE(Look(state + "/status.json").exists);
  EXPECT_EQ(Look(AsideOf(state, "status.json.untrusted.")).uid, kNobody);
}

// The board lock: no other account can open it, so none can take its lock
// and hold the tools off; one an older version made open to all is closed.
TEST_F(PlantedByAUser, BoardLockCannotBeOpenedByAnotherAccount) {
  const std::string path = dir_ / "svc.board.lock";
  ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(AsNobody([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    return fd >= 0 && ::close(fd) == 0;
  })) << "the plant step itself must work while the lock is open to all";

  BoardLock lock(path);
  std::string error;
  ASSERT_EQ(lock.TryLock({static_cast<ProcessId>(::getpid()), 0, "test"}, &error),
            BoardLock::Take::kTaken)
      << error;
  EXPECT_EQ(Look(path).mode, 0600u);
  EXPECT_FALSE(AsNobody([&] { return ::open(path.c_str(), O_RDONLY) >= 0; }));
}

// The service's writes go through no link anywhere on their path: a user
// who may change a folder on the way cannot send them elsewhere.
TEST_F(PlantedByAUser, WritesNeverGoThroughALinkOnThePath) {
  const std::string target = dir_ / "elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  const std::string via = open_ + "/logs";
  ASSERT_TRUE(AsNobody([&] { return ::symlink(target.c_str(), via.c_str()) == 0; }));
  ASSERT_TRUE(Look(via).link);

  std::string error;
  EXPECT_FALSE(ReplaceFile(via + "/status.json", "x", &error));
  EXPECT_NE(error.find("goes through a link"), std::string::npos) << error;
  EXPECT_FALSE(AppendFileSynced(via + "/reset_history.txt", "x", &error));
  EXPECT_NE(error.find("goes through a link"), std::string::npos) << error;
  LogFileHandle log;
  EXPECT_EQ(log.Open(via + "/vyr.log"), LogFileHandle::OpenResult::kLink);
  ASSERT_TRUE(ReplaceFile(target + "/vyr.log", "old\n", nullptr));
  EXPECT_FALSE(RenameFileAt(via + "/vyr.log", via + "/vyr.log.1"));
  EXPECT_FALSE(DeleteFileAt(via + "/vyr.log"));
  EXPECT_TRUE(FolderEntries(target) == std::vector<std::string>{"vyr.log"})
      << "nothing made, moved or deleted through the link";
}

}  // namespace
}  // namespace vyr
