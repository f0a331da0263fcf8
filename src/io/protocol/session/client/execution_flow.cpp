#include "io/protocol/session/client/execution_flow.h"

#include "utils/time.h"

namespace oxmira {

void BlockingExecutionFlow::suspendFor(std::chrono::milliseconds duration) const {
  steadySleep(duration);
}

}  // namespace oxmira
