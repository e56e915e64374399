// The GDB protocol session without a socket: framing, acks and checksums, the run and its
// Ctrl-C, and the ways a session ends, on a small program (core_debug).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "board/brick.h"
#include "core/elf.h"
#include "front/gdb_session.h"
#include "front/run.h"

namespace zs {
namespace {

// Feeds raw protocol bytes to a GdbSession and compares what it sends back. frame() wraps a body
// with its byte sum modulo 256 as two hex digits, so "?" becomes $?#3f and an empty body $#00. The
// tests pass such packets through feed(), which returns the session's output for that call alone.
// After a "c" they advance the machine themselves with run() and, at a breakpoint, hand the stop
// to debugStopped().
std::string frame(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum += static_cast<unsigned char>(c);
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
  return "$" + body + "#" + cs;
}

// The session is made on first use, so s.reset() gives the next feed() a new one, while the brick
// keeps its memory and state. brick and out stand before ctx because it is initialised from them.
class GdbSessionTest : public ::testing::Test {
 protected:
  GdbSessionTest() : elf(std::string(ZOR_PROGRAMS_DIR) + "/core_debug.elf") {
    brick.machine().loadElf(elf);
    brick.powerOn();
  }
  GdbSession& session() {
    if (!s) s = std::make_unique<GdbSession>(ctx, [this](const std::string& b) {
      // Output piles up in sent until feed() or a test clears it, so it also catches what
      // debugStopped() sends outside feed().
      sent += b;
      return writable;
    });
    return *s;
  }
  // What the session sends for `bytes`, fed in pieces of `piece` bytes (0: all at once).
  std::string feed(const std::string& bytes, std::size_t piece = 0) {
    sent.clear();
    if (piece == 0) {
      session().receive(bytes);
    } else {
      for (std::size_t i = 0; i < bytes.size(); i += piece)
        session().receive(bytes.substr(i, piece));
    }
    return sent;
  }

  Brick brick{BrickOptions{true, nullptr, nullptr, true}};
  ElfImage elf;
  std::ostringstream out;
  RunContext ctx{brick, nullptr, out};
  std::unique_ptr<GdbSession> s;
  std::string sent;
  bool writable = true;
};

TEST_F(GdbSessionTest, AnswersAreTheSameHoweverThePacketsAreSplit) {
  // In the X packet '}' escapes the next byte, which is XORed with 0x20: ']' (5d) becomes 7d, then
  // 'a' is 61. Three bytes sent, two stored.
  const std::string stream = "+" + frame("qSupported:swbreak+") + "+" + frame("?") + "+" +
                             frame("m100074,8") + "+" + frame("M200000,4:01020304") + "+" +
                             frame("m200000,4") + "+" + frame("X200004,2:}]a") + "+" +
                             frame("m200004,2") + "+" + frame("pf") + "+";
  const std::string whole = feed(stream);
  EXPECT_NE(whole.find(frame("T05")), std::string::npos) << whole;
  EXPECT_NE(whole.find(frame("01020304")), std::string::npos) << whole;
  EXPECT_NE(whole.find(frame("7d61")), std::string::npos) << whole;  // '}' escaped in X
  for (std::size_t piece : {1, 2, 3, 7, 64}) {
    s.reset();
    // Clears the six bytes the M and X packets wrote; otherwise a write lost in a split packet
    // would still read back right.
    brick.machine().writeBytes(Machine::kRamBase, "\0\0\0\0\0\0", 6);
    EXPECT_EQ(feed(stream, piece), whole) << "in pieces of " << piece;
  }
}

TEST_F(GdbSessionTest, ChecksumsAcksAndResends) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  // The cases share one session, so order matters: '-' repeats the T05 of the case before it.
  const std::vector<Case> cases = {
      {"a wrong checksum is refused, unanswered", "$?#00", "-"},
      {"a checksum that is not hex", "$?#zz", "-"},
      {"a right one is acked and answered", frame("?"), "+" + frame("T05")},
      {"'-' asks for the last answer again", "-", frame("T05")},
      {"noise and stray Ctrl-C before a packet are dropped", "xyz\x03+" + frame("?"),
       "+" + frame("T05")},
      {"an unknown command has the empty answer", frame("j"), "+" + frame("")},
      {"a bad argument is an error", frame("mzz,4"), "+" + frame("E01")},
      {"an unknown register", frame("p99"), "+" + frame("E01")},
  };
  for (const Case& c : cases) EXPECT_EQ(feed(c.in), c.out) << c.what;
}

TEST_F(GdbSessionTest, AnOverlongPacketIsOneErrorAndTheNextIsAnswered) {
  // The body's sum is odd however many zeros follow (fd plus multiples of 30 hex), so 00 is a
  // wrong checksum, yet the packet gets "+" and E01, not "-".
  const std::string big = "$m0,4" + std::string(GdbSession::kMaxPacket + 100, '0') + "#00";
  EXPECT_EQ(feed(big + frame("?"), 512), "+" + frame("E01") + "+" + frame("T05"));
}

TEST_F(GdbSessionTest, WithoutAcksABadChecksumIsAnError) {
  EXPECT_EQ(feed(frame("QStartNoAckMode")), "+" + frame("OK"));
  EXPECT_EQ(feed("$?#00" + frame("?")), frame("E01") + frame("T05"));
  EXPECT_EQ(feed("-"), "");  // no resend without acks
}

TEST_F(GdbSessionTest, WhileRunningOnlyCtrlCCountsAndWhatFollowsItIsAnswered) {
  Machine& m = brick.machine();
  EXPECT_EQ(feed(frame("c")), "+");
  ASSERT_TRUE(session().running());
  EXPECT_EQ(m.run(m.now() + 1000).reason, StopReason::TimeReached);
  EXPECT_EQ(feed(frame("?")), "");  // dropped: only a Ctrl-C is looked for
  // The first T02 has no "+" before it, as a Ctrl-C is a bare byte and not a packet.
  EXPECT_EQ(feed("\x03" + frame("?")), frame("T02") + "+" + frame("T02"));
  EXPECT_TRUE(session().halted());
}

TEST_F(GdbSessionTest, WhatAClientSendsWhileRunningIsKeptToItsLatestPackets) {
  // Megabytes of packets while the brick runs: the session's buffer stays small, and the last
  // of them are still answered after the stop (a breakpoint), with what comes next.
  Machine& m = brick.machine();
  char z[40];
  std::snprintf(z, sizeof z, "Z1,%x,4", elf.address("store_counter"));
  feed(frame(z));
  EXPECT_EQ(feed(frame("c")), "+");
  const std::string noise = frame("qC");
  std::string lots;
  while (lots.size() < (4u << 20)) lots += noise;
  for (int i = 0; i < 4; ++i) {
    feed(lots);
    // Checked after each 4 MiB feed, so growth shows at once.
    ASSERT_LT(session().pendingBytes(), 64u * 1024);
  }
  ASSERT_EQ(m.run(m.now() + 100000).reason, StopReason::Breakpoint);
  sent.clear();
  session().debugStopped(m.debugStop());
  // feed() clears sent first, so the QC1 found below was sent during this call, after
  // debugStopped().
  const std::string answers = feed(frame("?"));
  EXPECT_NE(answers.find(frame("QC1")), std::string::npos) << answers.substr(0, 200);
  EXPECT_NE(answers.find(frame("T05")), std::string::npos);
}

TEST_F(GdbSessionTest, ABreakpointStopIsReportedAsTheDebuggerAskedForIt) {
  Machine& m = brick.machine();
  feed(frame("qSupported:swbreak+;hwbreak+"));
  const uint32_t at = elf.address("store_counter");
  char z[40];
  std::snprintf(z, sizeof z, "Z1,%x,4", at);
  EXPECT_EQ(feed(frame(z)), "+" + frame("OK"));
  EXPECT_EQ(feed(frame("c")), "+");
  ASSERT_EQ(m.run(m.now() + 100000).reason, StopReason::Breakpoint);
  // Drops the "+" left from the "c", so that only the stop reply is compared.
  sent.clear();
  session().debugStopped(m.debugStop());
  EXPECT_EQ(sent, frame("T05hwbreak:;"));
}

TEST_F(GdbSessionTest, HowASessionEnds) {
  Machine& m = brick.machine();
  const uint32_t at = elf.address("main_loop");
  char z[40];
  std::snprintf(z, sizeof z, "Z0,%x,4", at);

  feed(frame(z));
  EXPECT_TRUE(m.hasBreakpoint(at));
  // Both packets arrive in one call: the "?" behind the D gets not even an ack.
  EXPECT_EQ(feed(frame("D") + frame("?")), "+" + frame("OK"));
  EXPECT_FALSE(session().open());
  EXPECT_TRUE(session().detached());
  EXPECT_FALSE(m.hasBreakpoint(at));  // the brick runs on by itself
  EXPECT_EQ(feed(frame("?")), "");

  s.reset();
  // A kill is acked but has no reply packet, unlike D with its OK.
  EXPECT_EQ(feed(frame("k") + frame("?")), "+");
  EXPECT_TRUE(session().killed());
  EXPECT_FALSE(session().detached());

  s.reset();
  // The send callback now returns false, which must close the session as detached, not killed.
  writable = false;  // the connection broke
  feed(frame("?"));
  EXPECT_FALSE(session().open());
  EXPECT_TRUE(session().detached());
}

}  // namespace
}  // namespace zs
