/*
 * Implements the node without data. Copying it and asking for a header succeed with new objects,
 * while operations that need a chunk throw through one helper; growing it and clearing its
 * detector throw messages of their own. Nothing here changes the node.
 */
#include "nodes/common/vx_node_none.h"

#include "errors/exception.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/core_node_visitor.h"

namespace oxmira {

namespace {
// [[noreturn]] lets the bool operations below end without a return statement, and the default
// location is taken at each call, so the error points to the refused operation.
[[noreturn]] void throwNoChunks(const detail::SourceLocation& location = detail::SourceLocation::current()) {
  throwWithLocation(Exception("vxNodeNone does not contain data chunks."), location);
}
}  // namespace

void VxNodeNone::accept(CoreNodeVisitor& visitor) const {
  // The overload is picked by its type, not by resolving visit(*this): that would weigh a conversion to
  // every `VxData<T>` of the visitor and so instantiate each of them wherever the container template is
  // in sight, including those whose element type is only declared there.
  using VisitNone = void (CoreNodeVisitor::*)(const VxNodeNone&);
  (visitor.*static_cast<VisitNone>(&CoreNodeVisitor::visit))(*this);
}

// Name and poll flags are not carried over: the copy is unnamed, so its checkPath accepts any
// path, and its flags are PollFlags::DEFAULT.
std::shared_ptr<VxNode> VxNodeNone::copyEmpty() {
  auto copy = std::make_shared<VxNodeNone>(hasTimestamp());
  copy->setTimeBase(timeBase());
  copy->setChunked(isChunked());
  copy->setEquiSampled(isEquiSampled());
  return copy;
}

// Refuses even a count of 0, whereas resize is inherited as a no-op.
void VxNodeNone::growBy(size_t) {
  throwWithLocation(Exception("vxNodeNone cannot grow."));
}

// The index is ignored, so a header comes back although size() is 0; changing it leaves the node
// as it was.
std::shared_ptr<ChunkHeader> VxNodeNone::getChunkHeader(size_t) const {
  return std::make_shared<ChunkHeader>();
}
std::shared_ptr<ChunkHeader> VxNodeNone::lastChunkHeader() const {
  return std::make_shared<ChunkHeader>();
}

void VxNodeNone::setLastChunkHeader(const std::shared_ptr<ChunkHeader>&) {
  throwNoChunks();
}
void VxNodeNone::setLastContinuousTime(const ContinuousTime&) {
  throwNoChunks();
}
void VxNodeNone::shiftBuffer() {
  throwNoChunks();
}
void VxNodeNone::clearLastBuffer() {
  throwNoChunks();
}
void VxNodeNone::clearSampleLostDetector() {
  throwWithLocation(Exception("vxNodeNone does not contain a SampleLossDetector."));
}
void VxNodeNone::split(std::vector<std::shared_ptr<VxNode>>&, const StreamingTransitions&,
                       const std::string&) {
  throwNoChunks();
}
void VxNodeNone::copyTo(std::shared_ptr<VxNode>, size_t) const {
  throwNoChunks();
}
void VxNodeNone::copySelectedTo(std::shared_ptr<VxNode>, size_t) const {
  throwNoChunks();
}
void VxNodeNone::copyDisplayedTo(std::shared_ptr<VxNode>, size_t) const {
  throwNoChunks();
}
void VxNodeNone::transfer(std::shared_ptr<VxNode>, size_t) {
  throwNoChunks();
}
void VxNodeNone::transferRecycle(std::shared_ptr<VxNode>, size_t) {
  throwNoChunks();
}
void VxNodeNone::transferAndClear(std::shared_ptr<VxNode>, size_t) {
  throwNoChunks();
}
void VxNodeNone::moveFirstChunkData(std::shared_ptr<VxNode>) {
  throwNoChunks();
}
// Throws even though there is nothing to remove, so a caller tidying mixed nodes must leave this
// one out or catch the exception.
void VxNodeNone::removeEmptyChunks() {
  throwNoChunks();
}
void VxNodeNone::removeUnfinishedChunks() {
  throwNoChunks();
}
// A chunk that is not there gives the exception here, not false.
bool VxNodeNone::removeChunk(TickType) {
  throwNoChunks();
}
bool VxNodeNone::makeDataChunk(const VxNode*, TickType, TickType, TickType, bool) {
  throwNoChunks();
}
bool VxNodeNone::makeDataChunkResampled(const VxNode*, ChunkMetaData&, TickType, TickType, TickType, size_t,
                                        GridMode, GridOperation, bool, size_t, size_t, GridDirection) {
  throwNoChunks();
}
bool VxNodeNone::appendToDataChunk(const VxNode*, TickType, TickType, TickType, bool) {
  throwNoChunks();
}

}  // namespace oxmira
