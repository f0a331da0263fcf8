#pragma once
// The command-record step of the session's operations, for the session's own .cpp files only.

#include <utility>

#include "api/common/api_command_info.h"
#include "api/common/api_command_info_sink.h"
#include "session/client_session.h"

namespace oxmira {

template <typename Record, typename... Args>
void ClientSession::record(Args&&... args) {
  if (apiCommandInfoSink_ != nullptr) {
    apiCommandInfoSink_->push(Record(std::forward<Args>(args)...));
  }
}

}  // namespace oxmira
