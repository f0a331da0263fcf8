/*
 * Raises the error that `recordOf` reports for an element whose record pointer is null.
 */
#include "timeline/timeline/timeline2/core/document.h"

#include "errors/exception.h"

namespace oxmira::timelinelib::block_tree {

void throwMissingRecord() {
  throwWithLocation(VXIOException("The element has no parameter record."));
}

}  // namespace oxmira::timelinelib::block_tree
