#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include "platform/linux/signals.h"

namespace vyr {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Each terminating signal sent to a thread that blocks them waits on the
// event instead of ending the process, and is taken once.
TEST(TerminatingSignalEvent, EachSignalIsTakenOnce) {
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  BlockTerminatingSignals();
  {
    TerminatingSignalEvent event;
    ASSERT_TRUE(event.valid());
    EXPECT_FALSE(Readable(event.handle()));
    EXPECT_EQ(event.Take(), 0);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGRTMIN}) {
      ASSERT_EQ(pthread_kill(pthread_self(), sig), 0);
      EXPECT_TRUE(Readable(event.handle())) << sig;
      EXPECT_EQ(event.Take(), sig);
      EXPECT_EQ(event.Take(), 0) << sig;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace vyr
