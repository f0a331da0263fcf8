#include "timeline/timeline/timeline2/core/checked.h"

#include "errors/exception.h"

namespace oxmira::timelinelib::block_tree {

void throwSampleCountOverflow() {
  throwWithLocation(VXIOException("The timeline is too long: its sample counts exceed 64 bits."));
}

}  // namespace oxmira::timelinelib::block_tree
