/*
 * Checks the protocol from the bottom up: first the pure functions that build frames and judge
 * replies, then Link's transactions. One Link test uses a fake port that never delivers a reply.
 * The others run over a pseudo-terminal, where a frame travels from Link through the port to a
 * scripted Board, and the answer comes back through the receive thread into the ReplySlot that
 * Link polls. The fixture therefore has the port open and the receiver running before a test
 * starts its board and sends anything. Bounds on elapsed time and on frame counts show how often a
 * transaction polled and resent.
 */
#include "device_link/protocol.h"

#include <gtest/gtest.h>

#include <atomic>

#include "device_link/com_port.h"
#include "platform/tick.h"
#include "tests/support/linux/processes.h"

namespace vyr {
namespace {

using test::B;
using test::Board;
using test::BoardReply;
using test::Bytes;
using test::PtyPair;

bool Ack(const Bytes& b) { return IsAck(b.data(), static_cast<int32_t>(b.size())); }
bool Ident(const std::string& s, bool kestrova) {
  return IsIdentification(reinterpret_cast<const uint8_t*>(s.data()),
                          static_cast<int32_t>(s.size()), kestrova);
}

// CMD_WRITE_PARAMS is missing from the table because its frame also carries the record; the next
// test covers it.
TEST(Frames, EveryCommandIsVyrAndItsCode) {
  const struct {
    uint8_t code;
    Bytes frame;
  } cases[] = {
      {CMD_IDENTIFY, {'V', 'Y', 'R', 0x01}},    {CMD_MODEM_RESET, {'V', 'Y', 'R', 0x02}},
      {CMD_TIMER_INIT, {'V', 'Y', 'R', 0x03}},  {CMD_TIMER_STOP, {'V', 'Y', 'R', 0x04}},
      {CMD_TIMER_RESET, {'V', 'Y', 'R', 0x05}}, {CMD_PC_RESET, {'V', 'Y', 'R', 0xAE}},
      {CMD_READ_PARAMS, {'V', 'Y', 'R', 0xB1}},
  };
  // The cast makes a failure print the code as a number, since a uint8_t would be streamed as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(BuildFrame(c.code), c.frame) << int(c.code);
}

TEST(Frames, WriteParamsCarriesTheRecord) {
  DeviceParameters p;
  p.watchdog_period_s = 600;
  p.modem_reset_width_s = 10;
  p.pc_reset_width_30ms = 100;
  p.start_delay_s = 300;
  p.modem_reset_with_pc = true;
  // After the code come 300 = 0x012C and 600 = 0x0258, high byte first, then 100 = 0x64, 10 = 0x0A
  // and the flag. The wire order differs from the order of the struct's fields.
  EXPECT_EQ(BuildFrame(CMD_WRITE_PARAMS, p),
            (Bytes{'V', 'Y', 'R', 0x30, 0x01, 0x2C, 0x02, 0x58, 0x64, 0x0A, 0x01}));

  p.start_delay_s = 0xFFFF;
  p.modem_reset_with_pc = false;
  const Bytes frame = BuildFrame(CMD_WRITE_PARAMS, p);
  // Skips the three letters and the code, so that just the seven record bytes are compared.
  EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()),
            (Bytes{0xFF, 0xFF, 0x02, 0x58, 0x64, 0x0A, 0x00}));
  DeviceParameters back;
  ASSERT_TRUE(DecodeParams(frame.data() + 4, 7, &back));
  EXPECT_EQ(back, p);
  // The field is a signed 32-bit value, so 0xFFFF has to come back as 65535 and not as -1.
  EXPECT_EQ(back.start_delay_s, 65535);
}

TEST(Records, DecodeTakesOnlyBitZeroOfTheFlags) {
  // The flag byte 0xFE has each bit set except bit 0, so a decoder that tested for non-zero would
  // wrongly report true.
  const Bytes reply = {0xFF, 0xFF, 0x00, 0x3C, 0x0A, 0x05, 0xFE};
  DeviceParameters p;
  ASSERT_TRUE(DecodeParams(reply.data(), 7, &p));
  EXPECT_EQ(p.start_delay_s, 65535);
  EXPECT_EQ(p.watchdog_period_s, 60);
  EXPECT_EQ(p.pc_reset_width_30ms, 10);
  EXPECT_EQ(p.modem_reset_width_s, 5);
  EXPECT_FALSE(p.modem_reset_with_pc);
}

TEST(Records, OnlySevenBytesAreARecord) {
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  DeviceParameters p;
  // A marker value: both refused lengths, one byte short and one byte long, must leave it in
  // place.
  p.watchdog_period_s = 42;
  EXPECT_FALSE(DecodeParams(eight.data(), 6, &p));
  EXPECT_FALSE(DecodeParams(eight.data(), 8, &p));
  EXPECT_EQ(p.watchdog_period_s, 42);
}

TEST(Replies, AckIsExactlyOneZ) {
  EXPECT_TRUE(Ack({'Z'}));
  for (const Bytes& b : {Bytes{}, Bytes{'z'}, Bytes{'Z', 'Z'}, Bytes{'Z', 0x00}, Bytes{'A'}})
    EXPECT_FALSE(Ack(b)) << b.size();
}

// "VYR Lumo " is 9 characters and needs 14 in all, so "1234" (13) fails and "12345" (14) passes.
// "VYR Kestrova " is 13 and needs 18, so the same two endings give 17 and 18. "VYR Lumo12345678"
// is long enough at 16 and fails only for the missing space.
TEST(Replies, IdentificationNeedsModelAndLength) {
  const struct {
    std::string reply;
    bool kestrova_accepted;
    bool expected;
  } cases[] = {
      {"VYR Lumo 1234", true, false},
      {"VYR Lumo 12345", true, true},
      {"VYR Lumo 12345", false, true},
      {"VYR Lumo 12345678", false, true},
      {"VYR Kestrova 1234", true, false},
      {"VYR Kestrova 12345", true, true},
      {"VYR Kestrova 12345", false, false},
      {"VYR Lumo12345678", true, false},
      {"vyr lumo 12345", true, false},
      {"VYR Other 1234567890", true, false},
      {"", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ident(c.reply, c.kestrova_accepted), c.expected)
        << c.reply << " kestrova " << c.kestrova_accepted;
}

// Bytes count from zero. The prefix fills 0 to 8, so in "VYR Lumo x0x1x" the '0' is byte 10 and
// the '1' is byte 12. Both must match for kDeviceSupportNoParams; the third and fourth cases each
// break one of them.
TEST(Replies, DeviceSupportLooksAtBytesTenAndTwelve) {
  const struct {
    std::string reply;
    int support;
  } cases[] = {
      {"VYR Lumo x0x1x", kDeviceSupportNoParams}, {"VYR Lumo 10010", kDeviceSupportNoParams},
      {"VYR Lumo x0x2x", kDeviceSupportFull},     {"VYR Lumo x1x1x", kDeviceSupportFull},
      {"VYR Lumo 12345", kDeviceSupportFull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceSupportOf(reinterpret_cast<const uint8_t*>(c.reply.data()),
                              static_cast<int32_t>(c.reply.size())),
              c.support)
        << c.reply;
  }
}

TEST(Replies, OnlyAVyrLumoOfAFullySupportedVersionReportsItsParameters) {
  const std::pair<std::string, bool> cases[] = {
      {"VYR Lumo v2.3.1", true},
      {"VYR Lumo v0.1.0", false},  // '0' at byte 10, '1' at byte 12
      {"VYR Kestrova v2.3.1", false},
      {"VYR Lumo 1234", false},  // too short to be one
  };
  for (const auto& [reply, reports] : cases) EXPECT_EQ(ReportsParams(reply), reports) << reply;
}

TEST(LifePeriod, FeedsTheWatchdogThreeTimesPerPeriod) {
  const std::pair<int32_t, int64_t> cases[] = {{1, 333},     {2, 666},         {3, 1000},
                                               {60, 20000},  {100, 33333},     {180, 60000},
                                               {181, 60333}, {65535, 21845000}};
  for (auto [period, ms] : cases) {
    EXPECT_EQ(LongestLifePeriodMs(period), ms) << period;
    // Together the two bounds pin the result to the largest whole number that fits: for 1 s, 333 *
    // 3 = 999 is within 1000, while 334 * 3 = 1002 is not.
    EXPECT_LE(ms * 3, int64_t{period} * 1000) << period;
    EXPECT_GT((ms + 1) * 3, int64_t{period} * 1000) << period;
  }
}

// Records what is written and, on its first write, tries a second transaction
// on the same link, as a handler run inside a transaction's wait would.
class ReenteringPort : public BytePort {
 public:
  int32_t ReadStoppable(uint8_t*, int32_t, const WakeEvent*) override { return 0; }
  int32_t Write(const uint8_t* buffer, int32_t count) override {
    writes.emplace_back(buffer, buffer + count);
    if (link != nullptr && !reentered) {
      // Set before the nested call, so that a nested call that did reach Write would not start yet
      // another one.
      reentered = true;
      inner_result = link->SendCommand(CMD_PC_RESET);
    }
    return count;
  }
  Link* link = nullptr;
  bool reentered = false;
  // Starts as true, so the test can see false only if the nested SendCommand really returned it.
  bool inner_result = true;
  std::vector<Bytes> writes;
};

TEST(Link, ReenteredTransactionFailsAtOnceAndSendsNothing) {
  ReenteringPort port;
  ReplySlot slot;
  const TransactionProfile fast{.polls = 2,
                                .poll_pause_ms = 1,
                                .attempts = 1,
                                .between_attempts_ms = 0,
                                .stop_aware = false,
                                .accept_kestrova = true};
  Link link(port, slot,
            LinkProfile{.send_command = fast,
                        .identify = fast,
                        .read_params = fast,
                        .write_params = fast,
                        .query_identity = fast});
  // The port gets its link only now because the Link constructor needs the port first; until then
  // Write makes no nested call.
  port.link = &link;
  const uint64_t start = MonotonicMs();
  // The outer command fails too, because nothing ever fills the slot. Its single attempt accounts
  // for the one write expected below.
  EXPECT_FALSE(link.SendCommand(CMD_TIMER_RESET));
  EXPECT_LT(MonotonicMs() - start, 500u);
  EXPECT_TRUE(port.reentered);
  EXPECT_FALSE(port.inner_result);
  ASSERT_EQ(port.writes.size(), 1u);
  EXPECT_EQ(port.writes[0], (Bytes{'V', 'Y', 'R', 0x05}));
  // The guard is down again afterwards.
  EXPECT_FALSE(link.in_transaction());
  EXPECT_FALSE(link.SendCommand(CMD_TIMER_INIT));
  EXPECT_EQ(port.writes.size(), 2u);
}

// A link over a real pty with its receive thread; the test plays the board.
class LinkOverPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok()) << "no pty available";
    ASSERT_TRUE(port_.OpenDevice(9600, pty_.slave_path()));
    ASSERT_TRUE(receiver_.Start());
  }
  // The receiver uses port_ and slot_ by reference, so its thread has to be finished before the
  // fixture's members are destroyed.
  void TearDown() override {
    receiver_.Terminate();
    ASSERT_TRUE(receiver_.WaitFor(3000));
  }

  PtyPair pty_;
  TComPort port_;
  ReplySlot slot_;
  // Declared last because it is built from port_ and slot_ and must be destroyed before them.
  TComRcvThread receiver_{port_, slot_, kConfigReceivePauseMs};
};

BoardReply Answer(const std::string& s, int delay_ms = 0) { return {B(s), delay_ms}; }

TEST_F(LinkOverPty, CommandIsAcknowledged) {
  Board board(pty_, [](const Bytes&, int) { return Answer("Z"); });
  ASSERT_TRUE(board.Start());
  Link link(port_, slot_, kServiceLink);
  EXPECT_TRUE(link.SendCommand(CMD_TIMER_RESET));
  EXPECT_EQ(board.Frames(), std::vector<Bytes>{(Bytes{'V', 'Y', 'R', 0x05})});
  EXPECT_TRUE(slot_.Ready()) << "the awaited reply stays in the slot";
}

TEST_F(LinkOverPty, LateAckAnswersTheResentFrame) {
  // The first frame is answered after its poll window has closed; the second
  // attempt's frame has gone out by then and takes that acknowledgement.
  Board board(pty_,
              [](const Bytes&, int index) { return index == 0 ? Answer("Z", 800) : BoardReply{}; });
  ASSERT_TRUE(board.Start());
  Link link(port_, slot_, kServiceLink);
  // One attempt polls for about 10 * 50 = 500 ms, so the answer at 800 ms falls into the second
  // attempt's window. The board leaves the second frame unanswered, so the late "Z" is the only
  // thing that can make this succeed.
  EXPECT_TRUE(link.SendCommand(CMD_MODEM_RESET));
  ASSERT_TRUE(board.WaitForFrames(2, 2000));
  EXPECT_EQ(board.Frames(), std::vector<Bytes>(2, Bytes{'V', 'Y', 'R', 0x02}));
}

TEST_F(LinkOverPty, ZWithMoreIsNoAckAndEveryAttemptResends) {
  Board board(pty_, [](const Bytes&, int) { return Answer("Z!"); });
  ASSERT_TRUE(board.Start());
  Link link(port_, slot_, kServiceLink);
  const uint64_t start = MonotonicMs();
  EXPECT_FALSE(link.SendCommand(CMD_TIMER_INIT));
  const uint64_t took = MonotonicMs() - start;
  // Five attempts of 10 * 50 ms come to 2500 ms. The lower bound is looser because a check that
  // finds the wrong reply does not pause.
  EXPECT_GE(took, 2000u);
  EXPECT_LE(took, 4000u);
  ASSERT_TRUE(board.WaitForFrames(5, 2000));
  EXPECT_EQ(board.Frames().size(), 5u);
}

TEST_F(LinkOverPty, ParameterReadIgnoresRepliesOfOtherLengths) {
  Board board(pty_, [](const Bytes&, int index) {
    switch (index) {
      case 0:
        return BoardReply{{0, 1, 2, 3, 4, 5}};
      case 1:
        return BoardReply{{0, 1, 2, 3, 4, 5, 6, 7}};
      default:
        return BoardReply{{0x01, 0x2C, 0x02, 0x58, 0x64, 0x0A, 0x01}};
    }
  });
  ASSERT_TRUE(board.Start());
  Link link(port_, slot_, kConfigLink);
  DeviceParameters p;
  ASSERT_TRUE(link.ReadDeviceParameters(&p));
  // The initializer follows the struct's order: period, modem width, PC width, start delay, flag.
  // The record has the start delay first and the PC width before the modem width.
  EXPECT_EQ(p, (DeviceParameters{600, 10, 100, 300, true}));
  EXPECT_EQ(board.Frames(), std::vector<Bytes>(3, Bytes{'V', 'Y', 'R', 0xB1}));
}

TEST_F(LinkOverPty, ParameterWriteSendsTheRecord) {
  Board board(pty_, [](const Bytes& frame, int) {
    // 11 is three letters, the code and the seven-byte record; a frame of another length gets no
    // answer, and the write would fail.
    return frame.size() == 11 ? Answer("Z") : BoardReply{};
  });
  ASSERT_TRUE(board.Start());
  Link link(port_, slot_, kConfigLink);
  EXPECT_TRUE(link.WriteDeviceParameters(DeviceParameters{60, 5, 10, 0xFFFF, false}));
  EXPECT_EQ(
      board.Frames(),
      std::vector<Bytes>{(Bytes{'V', 'Y', 'R', 0x30, 0xFF, 0xFF, 0x00, 0x3C, 0x0A, 0x05, 0x00})});
}

TEST_F(LinkOverPty, ConfigIdentifySetsDeviceSupport) {
  const struct {
    std::string reply;
    int support;
  } cases[] = {{"VYR Lumo x0x1 build", kDeviceSupportNoParams},
               {"VYR Lumo 2.1.0", kDeviceSupportFull}};
  for (const auto& c : cases) {
    Board board(pty_, [&](const Bytes&, int) { return Answer(c.reply); });
    ASSERT_TRUE(board.Start());
    Link link(port_, slot_, kConfigLink);
    std::string text;
    // Zero is neither support value, so a match proves that IdentifyDevice filled it in.
    int support = 0;
    ASSERT_TRUE(link.IdentifyDevice(&text, &support)) << c.reply;
    EXPECT_EQ(text, c.reply);
    EXPECT_EQ(support, c.support) << c.reply;
  }
}

TEST_F(LinkOverPty, OnlyTheServiceAndTheSearchTakeTheOtherModel) {
  const std::string kestrova = "VYR Kestrova 3.0.1";
  Board board(pty_, [&](const Bytes&, int) { return Answer(kestrova); });
  ASSERT_TRUE(board.Start());

  // The links in this test share one port and slot, which works because their transactions run one
  // after another on this thread.
  Link service(port_, slot_, kServiceLink);
  EXPECT_TRUE(service.IdentifyDevice());

  Link search(port_, slot_, kConfigLink);
  EXPECT_EQ(search.QueryDeviceIdentity(), kestrova);

  // The configuration program's identification, cut to one attempt.
  LinkProfile one_attempt = kConfigLink;
  // With the full profile a refusal would take about 5 * (10 * 150 + 1000) ms, or 12.5 s.
  one_attempt.identify.attempts = 1;
  one_attempt.identify.between_attempts_ms = 0;
  Link config(port_, slot_, one_attempt);
  EXPECT_FALSE(config.IdentifyDevice());
}

TEST_F(LinkOverPty, SilentBoardGivesEmptyIdentityAfterOneFrame) {
  Board board(pty_, [](const Bytes&, int) { return BoardReply{}; });
  ASSERT_TRUE(board.Start());
  Link link(port_, slot_, kConfigLink);
  EXPECT_EQ(link.QueryDeviceIdentity(), "");
  ASSERT_TRUE(board.WaitForFrames(1, 1000));
  EXPECT_EQ(board.Frames().size(), 1u);
}

// Runs the configuration program's identification on a thread of its own,
// with the thread's stop request and wakeable sleep as the link's waits.
class IdentifyThread : public Thread {
 public:
  IdentifyThread(BytePort& port, ReplySlot& slot)
      : link_(port, slot, kConfigLink,
              LinkWaits{[this] { return Terminated(); }, [this](uint32_t ms) { Sleep(ms); }}) {}
  // Stops and joins the thread here because Execute uses link_, which is destroyed as soon as this
  // body ends. The 20 s limit exceeds the 12.5 s or so of a full unanswered identification.
  ~IdentifyThread() override {
    Terminate();
    WaitFor(20000);
  }
  std::atomic<bool> started{false};
  std::atomic<bool> result{true};

 protected:
  void Execute() override {
    started = true;
    result = link_.IdentifyDevice();
  }

 private:
  Link link_;
};

TEST_F(LinkOverPty, StopRequestEndsAStopAwareTransaction) {
  Board board(pty_, [](const Bytes&, int) { return BoardReply{}; });
  ASSERT_TRUE(board.Start());
  IdentifyThread thread(port_, slot_);
  ASSERT_TRUE(thread.Start());
  // Waiting for the first frame makes sure that the stop arrives inside a running transaction and
  // not before it.
  ASSERT_TRUE(board.WaitForFrames(1, 2000));
  const uint64_t start = MonotonicMs();
  thread.Terminate();
  ASSERT_TRUE(thread.WaitFor(3000));
  // Shorter than the 10 * 150 = 1500 ms of polling in a single attempt, so waiting out the attempt
  // would fail here.
  EXPECT_LT(MonotonicMs() - start, 1000u);
  EXPECT_FALSE(thread.result);
  EXPECT_LT(board.Frames().size(), 5u);
}

TEST_F(LinkOverPty, ServiceTransactionIgnoresTheStopRequest) {
  // The service's last timer stop runs while its thread is being stopped; the
  // polls must still wait for the reply.
  Board board(pty_, [](const Bytes&, int) { return Answer("Z", 200); });
  ASSERT_TRUE(board.Start());
  // The stop request is on from the start and the supplied sleep returns at once. If the polls
  // relied on either, they would be over long before the answer at 200 ms.
  Link link(port_, slot_, kServiceLink, LinkWaits{[] { return true; }, [](uint32_t) {}});
  EXPECT_TRUE(link.SendCommand(CMD_TIMER_STOP));
  // The answer falls within the first attempt's 500 ms or so, hence no resend.
  EXPECT_EQ(board.Frames().size(), 1u);
}

}  // namespace
}  // namespace vyr
