#include "platform/stop_signal_event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include "platform/service_host.h"

namespace vyr {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Each stop signal sent to a thread that blocks them waits on the descriptor
// instead of ending the process, and is taken once.
TEST(StopSignalEvent, EachStopSignalIsTakenOnce) {
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  BlockStopSignals();
  {
    StopSignalEvent stop;
    ASSERT_TRUE(stop.valid());
    EXPECT_FALSE(Readable(stop.handle()));
    EXPECT_EQ(stop.Take(), 0);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      ASSERT_EQ(pthread_kill(pthread_self(), sig), 0);
      EXPECT_TRUE(Readable(stop.handle())) << sig;
      EXPECT_EQ(stop.Take(), sig);
      EXPECT_EQ(stop.Take(), 0) << sig;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace vyr
