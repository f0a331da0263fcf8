#pragma once
// The command-record step of the session's operations, for the session's own .cpp files only.

#include <type_traits>
#include <utility>

#include "api/common/api_command_info.h"
#include "api/common/api_command_info_sink.h"
#include "session/client_session.h"

namespace oxmira {

template <typename Record, typename... Args>
void ClientSession::record(Args&&... args) {
  if (apiCommandInfoSink_ == nullptr) return;
  // A record the log would drop is not built: a get's record costs a copy of its path.
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(Record::kFlag)>, LogFlags>) {
    if (!apiCommandInfoSink_->mayTakeNodeRecord(Record::kFlag)) return;
  }
  apiCommandInfoSink_->push(Record(std::forward<Args>(args)...));
}

}  // namespace oxmira
