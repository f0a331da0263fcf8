#pragma once
// The Cap'n Proto services of the peer: `Orchestrator` on `orch-capnp` fronts and `Session` on
// kernel ports, with the streams of `StreamingHandle` subscriptions. Included by the peer's .cpp
// files only: it holds the schema code generated for the peer from the project's schema files.
//
// Choices where the protocol leaves the server open:
// - `getValue` direct with nothing matched: one `err` 0x4003 "no such node <path>"; with expansion: an empty
//   list;
// - `setValue` with nothing matched: one `err` 0x4003 (never an empty list);
// - `Error.category` "vx:api", `Error.source` "test-peer";
// - `unsubscribe` with no paths ends every stream of that subscriber;
// - subscribed-only listings report every subscription of the RPC connection;
// - `getSessionVersion`, `cancel`, `getTovKernelInfo`, `getCapabilityVersion` are answered trivially
//   and recorded as violations (a client never sends them);
// - streamed values: pid stream `double` per sample, counter stream one `vectorCntSamples` list per
//   batch, demodulator stream `kvtDemodData` {timestamp, dt, x, y}.
//
// `replace=` answers of a fault on a Cap'n Proto call:
//   err=CODE[,KIND[,TEXT]]  one `err`; KIND empty for the code's own, TEXT with %XX escapes, empty for an
//                     error without a message (Orchestrator: CODE is an ErrorCode name or number)
//   errs=C1,C2,...    several `err` elements      errok=CODE  an `err`, then the normal elements
//   null              the result pointer left null (also `paths`, `nodeProps`)
//   errnull           a `Result` holding `err` with a null Error      empty  an empty list
//   fail=KIND[,TEXT]  the call fails (disconnected, failed, overloaded, unimplemented)
//   uid15  protocol=N  port0   descriptor changes (Orchestrator)

#include <capnp/capability.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/value.capnp.h"
#include "orchestrator/orchestrator.capnp.h"
#include "session/session_protocol.capnp.h"
#include "streaming/streaming.capnp.h"

#include "connection.h"
#include "kernels.h"
#include "le_packer.h"
#include "sim_streams.h"

namespace oxmira::testpeer {

class CapnpConnection;

// The streams of one RPC connection's subscriptions.
class SessionStreams;

struct SessionContext {
  SessionContext(CapnpConnection& connection, Kernel& kernel, std::string schema);
  ~SessionContext();

  CapnpConnection& connection;
  Kernel& kernel;
  std::string schema;  // the version announced on this connection
  uint64_t calls = 0;
  std::unique_ptr<SessionStreams> streams;
};

void fillDescriptor(oxmira_capnp::KernelDescriptor::Builder out, const Kernel& kernel, uint16_t closedPort,
                    const std::string& answer);

capnp::Capability::Client makeOrchestrator(CapnpConnection& connection);
capnp::Capability::Client makeSession(std::weak_ptr<SessionContext> context);

// PeerConnection's streaming calls for one RPC connection.
void sessionTick(SessionContext& context, uint64_t now);
// Streams everything due up to `now` ahead of an answer given at `now`.
void sessionCatchUp(SessionContext& context, uint64_t now);
size_t sessionEmit(SessionContext& context, const std::vector<Node*>& nodes, uint64_t count,
                   const EmitOptions& options);
bool sessionGap(SessionContext& context, const Node& node, uint64_t k);
void sessionRateChanged(SessionContext& context, const Node& node, uint64_t oldDtTicks);
void sessionEcho(SessionContext& context, const Node& echoRead);
void sessionSetting(SessionContext& context, const SettingUpdate& update);
// Ends every stream of the context at once (its connection goes; a call under way may keep the context).
void endSessionStreams(SessionContext& context);

// A simulated device's stream as streamed values (sim_capnp.cpp): the number of values that carry
// `blocks` of `node`, and those values filled in. Impedance samples have no form here.
size_t simValueCount(const Node& node, const std::vector<SimBlock>& blocks);
void fillSimValues(capnp::List<oxmira_capnp::AnnotatedValue>::Builder values, const Node& node,
                   const std::vector<SimBlock>& blocks);
// A get of a simulated device's stream node: its newest sample.
void fillSimSample(oxmira_capnp::Value::Builder out, const Node& node, const SimBlock& block);
// Result k of a quantum analyzer result node, stamped `ts`, as a streamed value (sim_qa.cpp).
void fillQaResult(oxmira_capnp::Value::Builder out, const Node& node, uint64_t k, uint64_t ts);
// A setting's value as a streamed value.
void fillSetting(oxmira_capnp::AnnotatedValue::Builder out, const SettingUpdate& update);

// Orchestrator error code by name or number; nullopt when neither.
std::optional<uint16_t> orchestratorErrorCode(std::string_view text);

}  // namespace oxmira::testpeer
