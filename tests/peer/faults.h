#pragma once
// The fault plan: faults armed through the control protocol and taken by the servers when their
// trigger meets a connection, a hello or a request.
//
// A fault is `<where> <trigger...> <action...> [count=1|N|always]`:
//   where     a port name (`front`, `vx`, `dev1234`, `http`) or `any`
//   trigger   `accept` (the connection's first bytes: text hello, 256-byte hello),
//             `after-hello` (the binary hello; the first bytes after a 256-byte hello),
//             `request=<type number or name, Cap'n Proto method name, upgrade>`, `path=<glob>`, `nth=N` (the
//             N-th request of a connection), `from=N` (the N-th request and every later one), `close-after=N`
//             (both trigger and action: the N-th request of a connection is answered, then the connection
//             closed with FIN, `delay=MS` after the answer when given); request triggers given together must
//             all hold
//   actions   close, close-kernels, rst, stall, blackhole, truncate=N, delay=MS, garbage=<hex>, raw=<hex>,
//             replace=<frames>, dribble=K, error=CODE[,TEXT], nodeerror=CODE,
//             vtype=N, vcount=N, vpathlen=N
// `blackhole` answers nothing and swallows the connection from then on (hole_stream.h): a link cut between client
// and server, as the client sees it. `close-kernels` is `close`, and on a Cap'n Proto kernel call every other kernel connection closes as well
// (`delay=MS` later when given) while the orchestrator's connections stay: the kernels' server went away.
// On Cap'n Proto calls `replace=` names another result instead of frames (see capnp_session.h).
// A replacement frame is TYPE[:REF]:HEX (REF `*` or left out: the request's reference); several
// are joined by `+`. Texts take %XX escapes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "le_packer.h"

namespace oxmira::testpeer {

enum class FaultStage { Accept, AfterHello, Request };

struct FrameSpec {
  uint16_t type = 0;
  std::optional<uint16_t> reference;  // nullopt: the request's
  Bytes payload;
};

struct FaultActions {
  bool close = false;              // FIN instead of the reply
  bool closeKernels = false;       // with `close`: the other kernel connections closed too (`delayMs` later)
  bool rst = false;                // RST instead of the reply
  bool stall = false;              // hold the reply until `release`
  bool blackhole = false;          // no reply, and the connection swallowed (read and write nothing, stay open)
  bool closeAfter = false;         // the reply as usual, then FIN (`delayMs` later when given)
  std::optional<size_t> truncate;  // write the first N bytes, then close
  std::optional<uint32_t> delayMs;
  Bytes garbage;             // raw bytes before the reply
  std::optional<Bytes> raw;  // raw bytes instead of the reply
  std::optional<std::vector<FrameSpec>> replace;
  std::optional<std::string> answer;  // Cap'n Proto: another result (`replace=` that names no frames)
  std::optional<size_t> dribble;                          // write in K-byte pieces, 2 ms apart
  std::optional<std::pair<uint16_t, std::string>> error;  // an error reply instead
  std::optional<uint16_t> nodeError;                      // per-node error inside a getNodes reply
  std::optional<uint16_t> valueType;                      // rewrite of every value frame of the reply
  std::optional<uint32_t> valueCount;
  std::optional<size_t> valuePathLength;
};

struct Fault {
  uint64_t id = 0;
  std::string spec;
  std::string where;
  FaultStage stage = FaultStage::Request;
  std::optional<uint16_t> requestType;
  std::optional<std::string> requestMethod;  // a Cap'n Proto method or `upgrade` (lower case)
  std::optional<std::string> pathGlob;
  std::optional<uint64_t> nth;
  std::optional<uint64_t> from;  // the N-th request of a connection and every later one
  FaultActions actions;
  std::optional<uint64_t> remaining;  // nullopt: always
};

// What a request trigger is matched against.
struct RequestInfo {
  std::optional<uint16_t> type;  // binary-message requests
  std::string_view method;       // Cap'n Proto calls and HTTP upgrades
  std::string_view path;
  uint64_t index = 0;  // 1 for a connection's first request
};

class FaultPlan {
 public:
  // Parses and arms a fault; returns its id. Raises std::invalid_argument naming what is wrong.
  uint64_t arm(std::string_view spec);
  bool disarm(uint64_t id);
  void disarmAll() { faults_.clear(); }
  bool known(uint64_t id) const { return id > 0 && id < nextId_; }
  // No fault is armed.
  bool empty() const { return faults_.empty(); }

  // The first armed fault of `stage` on `port` whose triggers hold (per-node faults aside); one
  // of its counts is used up.
  std::optional<Fault> take(FaultStage stage, std::string_view port, const RequestInfo* request);
  // The first armed per-node fault whose path glob matches `nodePath`.
  std::optional<Fault> takeNodeError(std::string_view port, std::string_view nodePath);

 private:
  std::optional<Fault> consume(size_t index);

  std::vector<Fault> faults_;
  uint64_t nextId_ = 1;
};

}  // namespace oxmira::testpeer
