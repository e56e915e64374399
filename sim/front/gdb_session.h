// One debugger's session of the GDB remote protocol with the brick, apart from its connection:
// the bytes the debugger sent go in, in any chunking, and the bytes to send back (acks,
// answers, stop replies, console text) come out through the writer given. The server
// (gdb_server.cpp) feeds it what it reads from its socket and tells it when the brick stops;
// the fuzz target and tests drive it directly.
//
// The session is either holding the brick (halted: every complete packet is answered) or
// letting it run (only a Ctrl-C is looked at: what came before it is dropped). It ends
// when the debugger detaches or kills the run, or when the writer reports the connection
// broken; an ended session takes no more input and sends nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/machine.h"

namespace zs {

struct RunContext;

class GdbSession {
 public:
  // Writes bytes to the debugger; false when the connection is broken.
  using Writer = std::function<bool(const std::string&)>;

  // A new debugger on `ctx`'s brick, which it holds (the stop reply to `?` is a SIGTRAP).
  GdbSession(RunContext& ctx, Writer write);

  // Bytes from the debugger. Held: answers every complete packet (a `c` or `s` among them
  // resumes or steps the brick; after a `c` the rest waits for the next stop). Running: a
  // Ctrl-C stops the brick (SIGINT), the bytes before it are dropped and the packets after it
  // answered.
  void receive(const char* data, std::size_t size);
  void receive(const std::string& bytes) { receive(bytes.data(), bytes.size()); }
  // Answers the packets that are waiting (after a stop the server reported).
  void answerWaiting();

  // ---- the brick stopped while running (the server's calls) ----
  // At a breakpoint, a watchpoint or a debugBreak (a fault): the stop reply.
  void debugStopped(const DebugStop& stop);
  // The program, strict mode or the engine ended the run: the debugger sees the state there
  // and continuing ends the run (`ended()`).
  void programEnded(const RunResult& r);
  // The run ends (summary `ok`): an exit reply if the brick was running, and the session ends.
  void runEnded(bool ok);
  // The run is being interrupted: the brick is let go without a stop reply.
  void letRun() { state_ = State::Running; }
  // The connection closed from the debugger's side: breakpoints cleared, the brick runs on.
  void hangUp();

  // A fault while running or stepping: stops the brick with a message for the debugger
  // (given to Machine::onAbort by whoever owns the machine's hooks; only while armed()).
  void abortStop(const AbortInfo& fault);

  bool open() const { return open_; }
  bool halted() const { return open_ && state_ == State::Halted; }
  bool running() const { return open_ && state_ == State::Running; }
  // Bytes received and not yet handled.
  std::size_t pendingBytes() const { return in_.size(); }
  // Faults stop the brick for the debugger: it runs or steps for it.
  bool armed() const { return open_ && (state_ == State::Running || stepping_); }
  // The debugger killed the run (`k`, `vKill`).
  bool killed() const { return killed_; }
  // The session ended with the debugger detaching or going away: the brick runs on.
  bool detached() const { return detached_; }
  // The run had ended when it stopped last (continuing ends it; `monitor reset` restarts).
  bool ended() const { return ended_; }

  // The largest packet taken (announced as PacketSize).
  static constexpr std::size_t kMaxPacket = 4096;

 private:
  enum class State { Halted, Running };
  struct Stop {
    int sig;
    std::string extra;  // "swbreak:;" ...
  };

  Machine& machine();
  void close();
  void detach();
  void sendRaw(const std::string& bytes);
  void send(const std::string& payload);
  void console(const std::string& text);
  int nextPacket(std::string& pkt);
  void stopped(int sig, const std::string& extra);
  std::string stopReplyText() const;
  void resume(bool step);
  void handle(const std::string& pkt);
  bool writeMemory(uint32_t addr, const std::string& data);
  void handleBreak(bool set, const std::string& args);
  void handleV(const std::string& pkt);
  void handleQuery(const std::string& pkt);
  bool monitor(const std::string& line, std::string& out);

  RunContext& ctx_;
  Writer write_;
  bool open_ = true;
  std::string in_;
  std::string lastPacket_;
  bool noAck_ = false;
  bool overlong_ = false;
  bool swBreakStops_ = false, hwBreakStops_ = false;
  std::set<uint32_t> hwBreaks_;
  State state_ = State::Halted;
  bool stepping_ = false;
  bool killed_ = false;
  bool detached_ = false;
  bool ended_ = false, endedOk_ = true;
  Stop last_;
  std::vector<uint8_t> font_;  // the firmware's, for monitor screen
};

}  // namespace zs
