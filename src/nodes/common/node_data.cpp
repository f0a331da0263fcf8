#include "nodes/common/node_data.h"

#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"

namespace oxmira {

void NodeDataVisitor::visit(NodeDataHolder<CoreDemodSample>& samples) {
  visit(samples.data());
}

void NodeDataVisitor::visit(NodeDataHolder<CoreDouble>& samples) {
  visit(samples.data());
}

}  // namespace oxmira
