#pragma once
// The control protocol: one command per line on stdin, one reply line on stdout (`OK ...` or
// `ERR reason`; `log` answers `LOG n` and n JSON lines).
//
//   set PATH VALUE            preset a node value, parsed by the node's kind (complex: RE,IM;
//                             bytes: hex; vector: comma-separated doubles; text: %XX escapes)
//   del PATH                  remove a node
//   rate PATH HZ              generation rate of streamed nodes (0: only `emit`)
//   emit PATH [N] [OPTION...] stream N samples (shots, vectors, values) to subscribers now
//   gap PATH K                skip K sample indexes in the next emission
//   clock pause|run|step T    freeze, run or advance the device clock; `clock` alone reads it
//   server KEY=VALUE...       revision=, nx4=0|1, k7ver=YY.MM.P, plain-gets=0|1 (later connections)
//   fault SPEC                arm a fault (see faults.h); `OK fault <id>`
//   unfault ID|all            disarm
//   release ID                let the replies held by a stall fault go
//   drop [rst] [CONN|all]     close client connections now (FIN, or RST)
//   hello PORT [count=N|always] OPTION...   the 256-byte hello of the next connections of a
//                             port (see hello.h); `hello clear` forgets them
//   http DEST=RESPONSE ...    how upgrade requests per destination are answered (see
//                             http_upgrade.h); `http reset` forgets them
//   kernel NAME [k=v...]      schema=, proto=, uid=, remote=, host=, version= of a kernel;
//                             answers its settings
//   log [since=N]             recorded events
//   ping                      `OK`
//   quit                      stop
// Simulated devices (`--sim`):
//   model DEV TEXT            the device's model (its nodes built anew)
//   props on|off [DEV]        frequency and time-constant limits under system/properties, or none
//   transient [DEV] TICKS     samples carry the marker for TICKS after a relevant change
//   offset DEV TICKS          the device's clock runs TICKS (signed) ahead of the peer's
//   awg point [DEV] [skip=K]  the AWG reports its next point (after leaving K out)
//   history PATH              `OK history <n> <tick>=<value>...` of a setting
//   mds ...                   multi-device sync models and group locks (sim_mds.h)

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <kj/async-io.h>

namespace oxmira::testpeer {

class Peer;

// Writes all of `text` to stdout, waiting while the pipe is full.
void writeStdout(std::string_view text);

class Control {
 public:
  Control(Peer& peer, kj::Own<kj::AsyncInputStream> input);

  // Reads commands until stdin ends; then the peer stops.
  kj::Promise<void> run();
  // Runs one command line and returns its whole reply (without the final line feed).
  std::string execute(std::string_view line);

 private:
  kj::Promise<void> readMore();

  std::string cmdSet(const std::vector<std::string>& words, std::string_view line);
  std::string cmdDel(const std::vector<std::string>& words);
  std::string cmdRate(const std::vector<std::string>& words);
  std::string cmdEmit(const std::vector<std::string>& words);
  std::string cmdGap(const std::vector<std::string>& words);
  std::string cmdClock(const std::vector<std::string>& words);
  std::string cmdServer(const std::vector<std::string>& words);
  std::string cmdFault(std::string_view line);
  std::string cmdUnfault(const std::vector<std::string>& words);
  std::string cmdRelease(const std::vector<std::string>& words);
  std::string cmdDrop(const std::vector<std::string>& words);
  std::string cmdHole(const std::vector<std::string>& words);
  std::string cmdHello(const std::vector<std::string>& words);
  std::string cmdHttp(const std::vector<std::string>& words);
  std::string cmdKernel(const std::vector<std::string>& words);
  std::string cmdVectorSink(const std::vector<std::string>& words);
  std::string cmdLog(const std::vector<std::string>& words);
  std::string cmdModel(const std::vector<std::string>& words);
  std::string cmdProps(const std::vector<std::string>& words);
  std::string cmdTransient(const std::vector<std::string>& words);
  std::string cmdSettle(const std::vector<std::string>& words);
  std::string cmdStandard(const std::vector<std::string>& words);  // sim_impedance.cpp
  std::string cmdOffset(const std::vector<std::string>& words);
  std::string cmdAwg(const std::vector<std::string>& words);
  std::string cmdWave(const std::vector<std::string>& words);
  std::string cmdBurst(const std::vector<std::string>& words);
  std::string cmdHistory(const std::vector<std::string>& words);

  Peer& peer_;
  kj::Own<kj::AsyncInputStream> input_;
  std::string pending_;
  std::array<char, 4096> buffer_{};
};

}  // namespace oxmira::testpeer
