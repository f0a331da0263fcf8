#pragma once
// The life of a module across the loss of its connection to the data server, `clear()` and the session's
// `disconnect()`, and the one table that says what each call of a module does in each state of that life.
//
// A module is made live. It is lost when its connection to the data server is lost: its own (closed, reset,
// a request or a probe of its stream unanswered) or the connection of the API session that made it. A lost
// module is live again once the session's connect() has connected it again (`CoreModule::reconnect`): its
// thread runs anew, with the measurement the loss ended over. A module that clear() or the session's
// disconnect() ended never lives again. `CoreModule::admit` asks the table at the start of every call; the
// calls that find the state changed while they wait (the loss comes while a request waits for the thread) apply
// the same row then. docs/modules.md shows the table.

#include <cstdint>

namespace oxmira {

enum class ModuleLife : uint8_t {
  // Made, measuring, finished, its thread ended by an error, or live again after connect().
  live,
  // Its connection to the data server was lost, until connect().
  lost,
  // Ended by clear() (or the release of the last owner of its handle).
  cleared,
  // Ended by the session's disconnect(), which ends every module of the session.
  disconnected,
};

// The calls of a module, by what they need.
enum class ModuleCall : uint8_t {
  // Runs a measurement on the module's thread, which it starts again where it ended.
  execute,
  // Ends the measurement on the module's thread.
  finish,
  // Tells whether the measurement is over.
  finished,
  // Takes the module's results from its thread.
  read,
  // Subscribes or unsubscribes signals (device paths through the module's thread).
  subscription,
  // A parameter set or a trigger, which the module's thread applies.
  set,
  // A save of the module's results.
  save,
  // A get of a parameter, a listing of the module's nodes, the results a read cached.
  parameterRead,
  // The module's progress.
  progress,
};

// What a call does in a state of the module's life.
enum class CallAnswer : uint8_t {
  // As the call does: with the module's thread where it needs it.
  runs,
  // Raises the loss that made the module lost, every time, as the session's calls raise it.
  raisesLoss,
  // Answers from the module's own state, what its thread wrote last: a lost module's thread writes no more.
  answersFromState,
  // Is refused: the module takes no more calls, and the session says what ended it.
  refused,
};

// The table.
CallAnswer callAnswer(ModuleCall call, ModuleLife life);

// "clear()", "the session's disconnect()"; empty for a module that lives.
const char* endedBy(ModuleLife life);

}  // namespace oxmira
