#pragma once
// Forward declarations of the client session and its poll chain, for headers that only pass them around.

namespace oxmira {

class ClientSession;
class AsyncRequestsContainer;
class TimestampManager;
class LazyDeviceType;
class ClientCommand;
class PollAndAppend;
class PollToNodeTree;
class PollNodeData;
class ConfigurePollNodeData;
class KvtWaveformPreprocessor;

namespace detail {
class ClientCommandVisitor;
class ClientCommandProcessor;
class SessionPollNodeData;
class MissingSampleHandler;
class VxNodePostprocessor;
class VxEventProcessor;
class ConverterToVxNode;
template <class Session>
class SessionImpl;
}  // namespace detail

}  // namespace oxmira
