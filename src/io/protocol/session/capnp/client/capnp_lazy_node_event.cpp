/*
 * Reads one entry of a shared get reply and turns it into an event at the moment the consumer asks
 * for it. The entry is looked up first, then the flag against a second use is checked, and the
 * allocator is used last.
 */
#include "io/protocol/session/capnp/client/capnp_lazy_node_event.h"

#include "api/common/event_allocator.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/capnp_api_deserializer.h"
#include "io/protocol/session/capnp/client/server_error.h"
#include "io/protocol/session/capnp/client/value_visit.h"

namespace oxmira {

namespace lazy_event_detail {

// The entry's value; an error entry raises its server error, one without its Error is non-conformant.
oxmira_capnp::AnnotatedValue::Reader valueOf(capnp::List<oxmira_capnp::ValueResult>::Reader results,
                                             unsigned int index) {
  if (index >= results.size()) {
    throwEmptyResponse();
  }
  const auto entry = results[index];
  // Checked before the visit, since an unset error struct would read as default values and pass
  // for a genuine server error.
  if (entry.isErr() && !entry.hasErr()) {
    throwEmptyResponse();
  }
  return oxmira_capnp::detail::doVisit(entry, [](auto content) -> oxmira_capnp::AnnotatedValue::Reader {
    if constexpr (std::is_same_v<decltype(content), oxmira_capnp::Error::Reader>) {
      throw serverException(content);
    } else {
      return content;
    }
  });
}

}  // namespace lazy_event_detail

template <class RawCapnpResponse>
VxEventHolder CapnProtoLazyNodeEvent<RawCapnpResponse>::populate(VxEventAllocator& allocator) {
  const auto reply = reply_.access();
  const auto value = readingAnswer([&] { return lazy_event_detail::valueOf(reply->getResult(), index_); });
  // Comes after the lookup, so an error entry raises its server error again instead of this
  // exception.
  if (populated_) {
    throw VXInternalException("Unable to populate Event from Node");
  }
  auto event = CapnpApiDeserializer::fillEvent(value, allocator);
  // Set only once the event is filled, so a failed fill can be tried again.
  populated_ = true;
  return event;
}

template class CapnProtoLazyNodeEvent<capnp::Response<oxmira_capnp::Session::GetValueResults>>;
template class CapnProtoLazyNodeEvent<capnp::Response<oxmira_capnp::Session::DeprecatedGetValuesResults>>;

}  // namespace oxmira
