/*
 * Reads the path for the lookup before the value is moved into the one stream it belongs to.
 */
#include "modules/sweeper/node_data_dispatcher.h"

namespace oxmira {

void NodeDataPathDispatcher::operator()(Value data) const {
  const PathIndexNode<Definition>* node = index_.find(data->path());
  if (node != nullptr) {
    node->payload.push(std::move(data));
  } else {
    unmatched_.push(std::move(data));
  }
}

}  // namespace oxmira
