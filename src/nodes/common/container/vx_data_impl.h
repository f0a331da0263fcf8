#pragma once
// Member definitions of VxData<T> and VxDataChunk<T>. Include this header only in the .cpp file that
// instantiates the container for an element type (`template class VxData<CoreX>;`), never in other headers:
// it is the heavy part of the container and is compiled once per element type.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/common/event_view.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/buffer_pool.h"
#include "nodes/common/container/element_traits.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_visitor.h"
#include "nodes/common/node_data.h"
#include "nodes/common/vx_node_none.h"

namespace oxmira {

namespace detail {

inline constexpr std::string_view kDifferentTypes = "Nodes of different types cannot be transferred.";
inline constexpr std::string_view kChunkIndexOutOfBounds =
    "index would cause out of bounds access to the chunks in node.";

// First element of [first, last) whose timestamp is not before `time`.
template <typename It>
It lowerBoundByTime(It first, It last, TickType time) {
  return std::partition_point(first, last,
                              [time](const auto& e) { return isBefore(elementTimestamp(e), time); });
}

// First element of [first, last) whose timestamp lies after `time`.
template <typename It>
It firstAfter(It first, It last, TickType time) {
  return std::partition_point(first, last,
                              [time](const auto& e) { return !isBefore(time, elementTimestamp(e)); });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// VxDataChunk

template <typename T>
void VxDataChunk<T>::shrink(size_t capacity) {
  if (capacity <= 20 || data.capacity() <= 2 * capacity) {
    return;
  }
  logging::detail::LogRecord(logging::Severity::debug)
      << "Buffer shrinking from " << data.capacity() << " to " << capacity;
  std::vector<T> trimmed;
  trimmed.reserve(std::max(capacity, data.size()));
  std::move(data.begin(), data.end(), std::back_inserter(trimmed));
  data.swap(trimmed);
  if constexpr (kPooledElement<T>) {
    // The large storage stays warm for whoever grows next, this chunk at a longer turn among them.
    BufferPool<T>::instance().give(std::move(trimmed));
  }
}

template <typename T>
void VxDataChunk<T>::setNonEditedHeaderFields(const std::shared_ptr<ChunkHeader>& newHeader) {
  constexpr uint32_t kColorEdited = 0x2;
  constexpr uint32_t kNameEdited = 0x4;
  const uint32_t status = header ? header->status : 0;
  const uint32_t color = header ? header->color : 0;
  std::string name = header ? header->name : std::string();
  header = newHeader;
  if (!header) {
    return;
  }
  if ((status & kColorEdited) != 0) {
    header->color = color;
    header->status |= kColorEdited;
  }
  if ((status & kNameEdited) != 0) {
    header->name = std::move(name);
    header->status |= kNameEdited;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Construction and snapshots

template <typename T>
VxData<T>::VxData(bool hasTimestamp)
    : VxNode(hasTimestamp), lastValue_(detail::ElementTraits<T>::makeDefault()) {}

template <typename T>
VxData<T>::VxData(bool hasTimestamp, const T& value) : VxData(hasTimestamp) {
  chunks_.push_back(std::make_shared<Chunk>());
  chunks_.back()->data.push_back(value);
}

template <typename T>
VxData<T>::VxData(bool hasTimestamp, const Chunk& chunk) : VxData(hasTimestamp) {
  chunks_.push_back(std::make_shared<Chunk>(chunk));
}

template <typename T>
VxData<T>::VxData(const VxData& other)
    : VxNode(other), lastValue_(other.lastValue_), chunks_(other.chunks_), detector_(other.detector_) {}

template <typename T>
VxData<T>::~VxData() = default;

template <typename T>
void VxData<T>::accept(CoreNodeVisitor& visitor) const {
  if constexpr (detail::kVisitable<T>) {
    // Selecting the overload by its exact type keeps the compiler from completing every other instance of the
    // family, as plain overload resolution over the visitor's operations would.
    void (CoreNodeVisitor::*visit)(const VxData&) = &CoreNodeVisitor::visit;
    (visitor.*visit)(*this);
  } else {
    (void)visitor;
  }
}

template <typename T>
std::shared_ptr<VxNode> VxData<T>::copyEmpty() {
  auto node = std::make_shared<VxData>(hasTimestamp());
  node->setTimeBase(timeBase());
  node->setChunked(isChunked());
  node->setEquiSampled(isEquiSampled());
  return node;
}

template <typename T>
std::shared_ptr<VxNode> VxData<T>::copyLastDataChunk() {
  auto node = chunks_.empty() ? std::make_shared<VxData>(hasTimestamp())
                              : std::make_shared<VxData>(hasTimestamp(), *chunks_.back());
  node->setChunked(isChunked());
  node->setTimeBase(timeBase());
  node->setEquiSampled(isEquiSampled());
  return node;
}

template <typename T>
std::shared_ptr<VxNode> VxData<T>::copyDataChunksNewerThan(TickType timestamp) {
  // Walk from the newest chunk back and stop at the first one not created after `timestamp`.
  std::vector<const Chunk*> newer;
  for (auto it = chunks_.rbegin(); it != chunks_.rend() && (*it)->headerOrEmpty().createdTimestamp > timestamp;
       ++it) {
    newer.push_back(it->get());
  }
  if (newer.empty()) {
    return std::make_shared<VxNodeNone>(false);
  }
  auto node = std::make_shared<VxData>(hasTimestamp());
  for (auto it = newer.rbegin(); it != newer.rend(); ++it) {
    node->pushBackChunk(**it);
  }
  node->setChunked(isChunked());
  node->setTimeBase(timeBase());
  node->setEquiSampled(isEquiSampled());
  return node;
}

// ---------------------------------------------------------------------------------------------------------
// Queries and access

template <typename T>
bool VxData<T>::emptyChunks() const {
  return std::all_of(chunks_.begin(), chunks_.end(), [](const ChunkPtr& c) { return c->empty(); });
}

template <typename T>
const T& VxData<T>::last() const {
  if (!chunks_.empty() && !chunks_.back()->empty()) {
    return chunks_.back()->data.back();
  }
  return lastValue_;
}

template <typename T>
double VxData<T>::toDouble() const {
  return detail::numericValue(last());
}

template <typename T>
auto VxData<T>::back() const -> const ChunkPtr& {
  if (chunks_.empty()) {
    throwLastDataChunkNotFound();
  }
  return chunks_.back();
}

template <typename T>
auto VxData<T>::lastDataChunkPtr() -> ChunkPtr& {
  if (chunks_.empty()) {
    throwLastDataChunkNotFound();
  }
  return chunks_.back();
}

template <typename T>
auto VxData<T>::lastDataChunk() -> Chunk& {
  return *lastDataChunkPtr();
}

template <typename T>
auto VxData<T>::lastDataChunk() const -> const Chunk& {
  return *back();
}

template <typename T>
auto VxData<T>::previousDataChunk() const -> const Chunk& {
  if (chunks_.size() < 2) {
    throwLastDataChunkNotFound();
  }
  return **std::next(chunks_.rbegin());
}

template <typename T>
bool VxData<T>::findChunkByCreatedTS(TickType created, iterator& position) {
  position = std::find_if(chunks_.begin(), chunks_.end(),
                          [created](const ChunkPtr& c) { return c->headerOrEmpty().createdTimestamp == created; });
  return position != chunks_.end();
}

// ---------------------------------------------------------------------------------------------------------
// Appending

template <typename T>
void VxData<T>::pushBackChunk(const T& value) {
  lastDataChunk().data.push_back(value);
}

template <typename T>
void VxData<T>::pushBackChunk(const Chunk& chunk) {
  chunks_.push_back(std::make_shared<Chunk>(chunk));
}

template <typename T>
void VxData<T>::pushBackChunk(ChunkPtr chunk) {
  chunks_.push_back(std::move(chunk));
}

namespace detail {

// Makes room for `extra` more elements at the end of a chunk's storage. Storage that must grow takes the
// largest kept buffer that holds what is needed, else a new one of twice its capacity: reserving only what
// each append needs would copy the whole chunk on every poll, and fresh pages cost more than the copy. A
// chunk thus grows at most once per poll into the storage of earlier polls, a backlog included. Empty
// storage takes a kept buffer sized for the values at hand (BufferPool::take), unless they reach an eighth of
// the smallest buffer the store keeps (128 KiB): values that large come from a fast stream (a poll's first
// values are often the short last frame of one of the stream's sends), whose later values of the same poll
// would make the chunk grow, copying what it holds once or twice per poll; such a chunk starts in the
// largest kept buffer, the storage of the stream's earlier polls, and new storage for it is large enough to
// be kept.
template <typename T>
void makePooledRoom(std::vector<T>& data, size_t extra) {
  const size_t needed = data.size() + extra;
  if (needed <= data.capacity()) {
    return;
  }
  using Pool = BufferPool<T>;
  auto& pool = Pool::instance();
  constexpr size_t keptMinimum = Pool::kMinBytes / sizeof(T);
  std::vector<T> grown = !data.empty() ? pool.takeToGrow(needed, 2 * data.capacity())
                         : needed >= keptMinimum / Pool::kMaxOversize ? pool.takeToGrow(needed, keptMinimum)
                                                                      : pool.take(needed);
  grown.insert(grown.end(), data.begin(), data.end());
  data.swap(grown);
  pool.give(std::move(grown));
}

}  // namespace detail

template <typename T>
void VxData<T>::appendNodeData(std::vector<T>& values) {
  if (values.empty()) {
    logging::detail::LogRecord(logging::Severity::error) << "Received empty data for path " << name();
    return;
  }
  Chunk& chunk = lastDataChunk();
  if constexpr (detail::kHasElementTimestamp<T>) {
    chunk.time.lastTimestamp = detail::elementTimestamp(values.back());
  }
  if constexpr (kPooledElement<T>) {
    auto& pool = BufferPool<T>::instance();
    if (chunk.data.empty()) {
      // The first values of a chunk (most often a whole poll's worth) hand their storage over: no copy.
      chunk.data.swap(values);
      pool.give(std::move(values));
      lastValue_ = chunk.data.back();
      return;
    }
    detail::makePooledRoom(chunk.data, values.size());
    // Copied as they are: growing by default elements first would write every byte twice.
    chunk.data.insert(chunk.data.end(), values.begin(), values.end());
    lastValue_ = chunk.data.back();
    pool.give(std::move(values));
  } else {
    // Other elements are moved one by one; `values` keeps the moved-from elements.
    const size_t needed = chunk.data.size() + values.size();
    if (needed > chunk.data.capacity()) {
      chunk.data.reserve(std::max(needed, 2 * chunk.data.capacity()));
    }
    std::move(values.begin(), values.end(), std::back_inserter(chunk.data));
    lastValue_ = chunk.data.back();
  }
}

template <typename T>
void VxData<T>::appendNodeData(size_t count, const std::function<void(std::vector<T>&)>& decode) {
  if (count == 0) {
    logging::detail::LogRecord(logging::Severity::error) << "Received empty data for path " << name();
    return;
  }
  Chunk& chunk = lastDataChunk();
  if constexpr (kPooledElement<T>) {
    detail::makePooledRoom(chunk.data, count);
  } else if (chunk.data.size() + count > chunk.data.capacity()) {
    chunk.data.reserve(std::max(chunk.data.size() + count, 2 * chunk.data.capacity()));
  }
  decode(chunk.data);
  if (chunk.data.empty()) {
    return;
  }
  if constexpr (detail::kHasElementTimestamp<T>) {
    chunk.time.lastTimestamp = detail::elementTimestamp(chunk.data.back());
  }
  lastValue_ = chunk.data.back();
}

template <typename T>
void VxData<T>::appendData(const VXEvent& event) {
  appendEventData(*this, event);
}

template <typename T>
void VxData<T>::appendDataNonEquisampled(const VXEvent& event) {
  if constexpr (!detail::HasEventRecord<T>) {
    appendData(event);  // element types read from single records decode through appendData alone
  } else {
    appendRecords<detail::EventRecord<T>>(event);
  }
}

namespace detail {

// Makes room for `extra` more elements, doubling the capacity where it must grow: reserving only what each
// append needs would move the whole chunk into fresh pages on every poll. Plain-byte elements grow into kept
// buffers and leave their outgrown storage there (makePooledRoom), so that a buffer that grows again at its
// next turn (a module's input buffers, whose turns vary in length) takes warm pages instead of fresh ones.
template <typename T>
void reserveGrowing(std::vector<T>& data, size_t extra) {
  if constexpr (kPooledElement<T>) {
    makePooledRoom(data, extra);
  } else {
    const size_t needed = data.size() + extra;
    if (needed > data.capacity()) {
      data.reserve(std::max(needed, 2 * data.capacity()));
    }
  }
}

// Appends records [first, last) of the event to `data`, each element written once. Records whose layout is
// that of the element are its bytes already: they are copied as one block (the element type is trivially
// copyable, so the insert is a plain memory copy that never reads them as elements), which is what keeps the
// append of a large sample event at the speed of a plain copy.
template <typename Record, typename T>
void appendRecordRange(std::vector<T>& data, const VXEvent& event, size_t first, size_t last) {
  if (first >= last) {
    return;
  }
  if constexpr (requires { Record::kSameLayout; }) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) == Record::stride);
    const uint8_t* records = event.payload + first * Record::stride;
    const size_t count = last - first;
    if (reinterpret_cast<uintptr_t>(records) % alignof(T) == 0) {
      // The records are the elements: copied once, where a resize would first fill the new elements with their
      // defaults only for the copy to overwrite them.
      const T* elements = reinterpret_cast<const T*>(records);
      data.insert(data.end(), elements, elements + count);
    } else {
      const size_t old = data.size();
      data.resize(old + count);
      std::memcpy(static_cast<void*>(data.data() + old), records, count * Record::stride);
    }
  } else {
    for (size_t i = first; i < last; ++i) {
      data.push_back(Record::read(event, i));
    }
  }
}

// The decoder of polled records (node_data.h) of an element type that its container reads from events.
template <typename T>
SampleRecordDecoder<T> makeSampleRecordDecoder() {
  return {[](const VXEvent& event, size_t count, std::vector<T>& out) {
            appendRecordRange<EventRecord<T>>(out, event, 0, count);
          },
          &recordTimestamp<T>};
}

}  // namespace detail

template <typename T>
template <typename Record>
void VxData<T>::appendRecords(const VXEvent& event) {
  detail::checkEventType(event, Record::valueType);
  const size_t count = boundedRecordCount(event, Record::stride);
  if (count == 0) {
    return;
  }
  Chunk& chunk = lastDataChunk();
  detail::reserveGrowing(chunk.data, count);
  detail::appendRecordRange<Record>(chunk.data, event, 0, count);
  chunk.time.lastTimestamp = detail::elementTimestamp(chunk.data.back());
  lastValue_ = chunk.data.back();
}

template <typename T>
void VxData<T>::appendDataEquisampled(const VXEvent& event) {
  if constexpr (!detail::HasEventRecord<T>) {
    appendData(event);
  } else {
    appendRecordsEquisampled<detail::EventRecord<T>>(event);
  }
}

template <typename T>
template <typename Record>
void VxData<T>::appendRecordsEquisampled(const VXEvent& event) {
  detail::checkEventType(event, Record::valueType);
  const size_t count = boundedRecordCount(event, Record::stride);
  if (count == 0) {
    return;
  }
  Chunk& chunk = lastDataChunk();
  ContinuousTime& time = chunk.time;
  // A fresh chunk continues the loss detection of the chunk before it.
  if (chunks_.size() > 1 && chunk.empty()) {
    const ContinuousTime& previous = previousDataChunk().time;
    time.lastTimestamp = previous.lastTimestamp;
    time.timestampDelta = previous.timestampDelta;
    time.rateChangePending = previous.rateChangePending;
  }
  if (!time.detectHoles && !time.fillHoles) {
    appendRecords<Record>(event);
    return;
  }

  std::vector<TickType> timestamps(count);
  for (size_t i = 0; i < count; ++i) {
    timestamps[i] = detail::recordTimestamp<T>(event, i);
  }
  std::vector<TickType> missing;
  size_t accepted = count;
  try {
    missing = detector_.missingTimestamps(timestamps, time);
  } catch (const detail::InvalidTimeDeltaException& e) {
    missing = e.missingTimestamps();
    accepted = e.index();
  }

  // Interleave one filler per missing timestamp before the first record that lies after it.
  detail::reserveGrowing(chunk.data, accepted + missing.size());
  auto gap = missing.begin();
  size_t next = 0;
  while (next < accepted) {
    // Records up to the next one that a missing timestamp precedes go in as one run.
    size_t runEnd = next;
    while (runEnd < accepted && (gap == missing.end() || *gap >= timestamps[runEnd])) {
      ++runEnd;
    }
    detail::appendRecordRange<Record>(chunk.data, event, next, runEnd);
    next = runEnd;
    if (next < accepted) {
      for (; gap != missing.end() && *gap < timestamps[next]; ++gap) {
        T filler = detail::ElementTraits<T>::makeDefault();
        detail::setElementTimestamp(filler, *gap);
        chunk.data.push_back(std::move(filler));
      }
    }
  }
  if (!chunk.data.empty()) {
    time.lastTimestamp = detail::elementTimestamp(chunk.data.back());
    lastValue_ = chunk.data.back();
  }
  if (time.throwIfSampleLoss && time.dataLoss) {
    throwWithLocation(ApiSampleLossException("Sample loss in '" + getPath(event) + "' detected."));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Sizing

template <typename T>
ContinuousTime VxData<T>::lastSettings() const {
  ContinuousTime settings{};
  if (!chunks_.empty()) {
    cloneSettings(chunks_.back()->time, settings);
  }
  return settings;
}

template <typename T>
auto VxData<T>::newChunkWithSettings(const ContinuousTime& settings) const -> ChunkPtr {
  auto chunk = std::make_shared<Chunk>();
  cloneSettings(settings, chunk->time);
  return chunk;
}

template <typename T>
template <bool growAtFront>
void VxData<T>::resizeImpl(size_t count) {
  const ContinuousTime settings = lastSettings();
  while (chunks_.size() < count) {
    if constexpr (growAtFront) {
      chunks_.push_front(newChunkWithSettings(settings));
    } else {
      chunks_.push_back(newChunkWithSettings(settings));
    }
  }
  while (chunks_.size() > count) {
    chunks_.pop_front();
  }
}

template <typename T>
void VxData<T>::resize(size_t count) {
  resizeImpl<false>(count);
}

template <typename T>
void VxData<T>::resizeGrowAtFront(size_t count) {
  resizeImpl<true>(count);
}

template <typename T>
void VxData<T>::growBy(size_t count) {
  const ContinuousTime settings = lastSettings();
  for (size_t i = 0; i < count; ++i) {
    chunks_.push_back(newChunkWithSettings(settings));
  }
}

template <typename T>
bool VxData<T>::alignFront(TickType& timestamp) {
  if constexpr (requires(Chunk & c, TickType & t) { alignChunkFront(c, t); }) {
    return alignChunkFront(lastDataChunk(), timestamp);
  } else {
    return true;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Sample-loss switches and time records

template <typename T>
void VxData<T>::throwIfSampleLoss(bool on) {
  for (auto& chunk : chunks_) {
    chunk->time.throwIfSampleLoss = on;
  }
}

template <typename T>
void VxData<T>::detectHoles(bool on) {
  for (auto& chunk : chunks_) {
    chunk->time.detectHoles = on;
  }
}

template <typename T>
void VxData<T>::fillHoles(bool on) {
  for (auto& chunk : chunks_) {
    chunk->time.fillHoles = on;
  }
}

template <typename T>
TickType VxData<T>::timestampDelta() const {
  return lastDataChunk().time.timestampDelta;
}

template <typename T>
bool VxData<T>::dataLoss() {
  return lastDataChunk().time.dataLoss;
}

template <typename T>
void VxData<T>::clearSampleLostDetector() {
  detector_.clearLastTimestamp();
}

template <typename T>
void VxData<T>::updateTimestamp(TickType timestamp) {
  Chunk& chunk = lastDataChunk();
  detail::rewriteNewestTimestamp(chunk, timestamp);
  chunk.time.lastTimestamp = timestamp;
}

template <typename T>
void VxData<T>::setNodeLastTimestamp(TickType timestamp) {
  lastDataChunk().time.lastTimestamp = timestamp;
}

template <typename T>
TickType VxData<T>::latestTimestamp() const {
  return lastDataChunk().time.lastTimestamp;
}

template <typename T>
TickType VxData<T>::latestTimestampOfChunkAt(size_t index) const {
  if (index >= chunks_.size()) {
    throwWithLocation(VXAPIException(std::string(detail::kChunkIndexOutOfBounds)));
  }
  return (*std::next(chunks_.begin(), static_cast<std::ptrdiff_t>(index)))->time.lastTimestamp;
}

template <typename T>
bool VxData<T>::findNans(const T& element) const {
  return detail::invalidEntry(element);
}

template <typename T>
bool VxData<T>::hasNans() {
  // The borders of the two newest chunks; an empty chunk has no border and is left out.
  struct Border {
    const T* element;
    const char* name;
  };
  std::vector<Border> borders;
  auto addBorders = [&borders](const Chunk& chunk, const char* front, const char* back) {
    if (!chunk.empty()) {
      borders.push_back({&chunk.data.front(), front});
      borders.push_back({&chunk.data.back(), back});
    }
  };
  if (chunks_.size() >= 2) {
    addBorders(previousDataChunk(), "front", "back of first chunk");
    addBorders(*chunks_.back(), "front of second chunk", "back");
  } else if (chunks_.size() == 1) {
    addBorders(*chunks_.back(), "front", "back");
  }
  bool found = false;
  for (const Border& border : borders) {
    if (findNans(*border.element)) {
      logging::detail::LogRecord(logging::Severity::status)
          << "Found invalid entry in data at " << border.name << ".";
      found = true;
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------------------
// Headers

template <typename T>
std::shared_ptr<ChunkHeader> VxData<T>::getChunkHeader(size_t index) const {
  if (index >= chunks_.size()) {
    throwWithLocation(VXAPIException(std::string(detail::kChunkIndexOutOfBounds)));
  }
  return (*std::next(chunks_.begin(), static_cast<std::ptrdiff_t>(index)))->header;
}

template <typename T>
std::shared_ptr<ChunkHeader> VxData<T>::lastChunkHeader() const {
  return lastDataChunk().header;
}

template <typename T>
void VxData<T>::setLastChunkHeader(const std::shared_ptr<ChunkHeader>& header) {
  lastDataChunk().header = header;
}

template <typename T>
void VxData<T>::setLastContinuousTime(const ContinuousTime& time) {
  lastDataChunk().time = time;
}

// ---------------------------------------------------------------------------------------------------------
// Recycling and removing

template <typename T>
void VxData<T>::shiftBuffer() {
  // Turning the only chunk into the newest one would leave nothing to continue from: refuse and keep the
  // node.
  if (chunks_.size() < 2) {
    throwLastDataChunkNotFound();
  }
  ChunkPtr recycled = std::move(chunks_.front());
  chunks_.pop_front();
  // The recycled chunk is measured against what the newest chunk holds, the best guess of what its next turn
  // will hold; `shrink` keeps storage up to twice that (and any storage while the newest chunk holds 20
  // records or fewer).
  recycled->clear();
  const Chunk& newest = *chunks_.back();
  recycled->shrink(newest.data.size());
  cloneSettings(newest.time, recycled->time);
  chunks_.push_back(std::move(recycled));
}

template <typename T>
void VxData<T>::clearLastBuffer() {
  Chunk& chunk = lastDataChunk();
  ContinuousTime settings{};
  cloneSettings(chunk.time, settings);
  if (!chunk.empty()) {
    lastValue_ = chunk.data.back();
  }
  const size_t held = chunk.data.size();
  chunk.clear();
  chunk.shrink(2 * held);
  cloneSettings(settings, chunk.time);
}

template <typename T>
void VxData<T>::removeEmptyChunks() {
  chunks_.remove_if([](const ChunkPtr& c) { return c->empty(); });
}

template <typename T>
void VxData<T>::removeUnfinishedChunks() {
  if (!chunks_.empty() && !isFinished(chunks_.back()->headerOrEmpty())) {
    chunks_.pop_back();
  }
}

template <typename T>
bool VxData<T>::removeChunk(TickType createdTimestamp) {
  iterator position;
  if (!findChunkByCreatedTS(createdTimestamp, position)) {
    return false;
  }
  const Chunk* removed = position->get();
  const bool wasLast = std::next(position) == chunks_.end();
  chunks_.remove_if([removed](const ChunkPtr& c) { return c.get() == removed; });
  return wasLast;
}

// ---------------------------------------------------------------------------------------------------------
// Splitting at streaming transitions

template <typename T>
auto VxData<T>::makeNodeAddEmptyChunk(const ContinuousTime& time, std::vector<std::shared_ptr<VxNode>>& nodes)
    -> ChunkPtr {
  auto chunk = std::make_shared<Chunk>();
  chunk->time = time;
  auto node = std::make_shared<VxData>(hasTimestamp());
  node->pushBackChunk(chunk);
  node->lastValue_ = lastValue_;
  node->setTimeBase(timeBase());
  nodes.push_back(std::move(node));
  return chunk;
}

template <typename T>
void VxData<T>::makeNodeAddChunk(typename std::vector<T>::const_iterator first,
                                 typename std::vector<T>::const_iterator last, const ContinuousTime& time,
                                 std::vector<std::shared_ptr<VxNode>>& nodes) {
  makeNodeAddEmptyChunk(time, nodes)->data.assign(first, last);
}

// The split of nodes whose elements carry no timestamp: whole copies of the first chunk, one per pair of
// transitions.
template <typename T>
void splitNonTimestampNode(const VxData<T>& node, std::vector<std::shared_ptr<VxNode>>& nodes,
                           const StreamingTransitions& transitions) {
  if (node.empty()) {
    return;
  }
  const size_t copies = (transitions.size() + 1) / 2;
  for (size_t i = 0; i < copies; ++i) {
    auto copy = std::make_shared<VxData<T>>(node.hasTimestamp());
    copy->pushBackChunk(**node.begin());
    copy->setLastTestOnly(node.lastValue());
    nodes.push_back(std::move(copy));
  }
}

template <typename T>
void VxData<T>::split(std::vector<std::shared_ptr<VxNode>>& nodes, const StreamingTransitions& transitions,
                      const std::string& device) {
  if constexpr (!detail::kHasElementTimestamp<T>) {
    (void)device;
    splitNonTimestampNode(*this, nodes, transitions);
  } else {
    if (chunks_.empty() || transitions.empty()) {
      throwWithLocation(VXAPIException("No chunk available to split."));
    }
    const Chunk& chunk = *chunks_.front();
    const auto& e = chunk.data;
    if (!hasTimestamp()) {
      if (!transitions.back().endsStream) {
        makeNodeAddChunk(e.begin(), e.end(), chunk.time, nodes);
      }
      return;
    }
    auto start = e.begin();
    auto from = e.begin();
    for (const StreamingTransition& transition : transitions) {
      const TickType ts = transition.timestampForDevice(device);
      // The first element not before the transition: an element at the transition opens the next segment.
      const auto pos = detail::lowerBoundByTime(from, e.end(), ts);
      from = pos;
      if (transition.opensSegment) {
        start = pos;
      } else {
        makeNodeAddChunk(start, std::max(start, pos), chunk.time, nodes);
      }
    }
    if (transitions.back().opensSegment) {
      makeNodeAddChunk(start, e.end(), chunk.time, nodes);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Copying and transferring

template <typename T>
VxData<T>* VxData<T>::sameType(const std::shared_ptr<VxNode>& target) {
  return dynamic_cast<VxData*>(target.get());
}

template <typename T>
const VxData<T>* VxData<T>::sameType(const VxNode* source) {
  return dynamic_cast<const VxData*>(source);
}

template <typename T>
VxData<T>& VxData<T>::requireSameType(const std::shared_ptr<VxNode>& target) {
  VxData* node = sameType(target);
  if (node == nullptr) {
    throwWithLocation(VXAPIException(std::string(detail::kDifferentTypes)));
  }
  return *node;
}

template <typename T>
const VxData<T>& VxData<T>::requireSameType(const VxNode* source) {
  const VxData* node = sameType(source);
  if (node == nullptr) {
    throwWithLocation(VXAPIException(std::string(detail::kDifferentTypes)));
  }
  return *node;
}

template <typename T>
template <typename Filter>
void VxData<T>::copyFiltered(const std::shared_ptr<VxNode>& target, size_t count, Filter filter) const {
  if (count != chunks_.size()) {
    throwWithLocation(VXAPIException("Not enough or too many chunks available to copy."));
  }
  VxData* receiver = &requireSameType(target);
  receiver->setChunked(isChunked());
  receiver->setEquiSampled(isEquiSampled());
  // A snapshot of the list, so that copying a node into itself copies each chunk once.
  const std::vector<ChunkPtr> sources(chunks_.begin(), chunks_.end());
  for (const ChunkPtr& chunk : sources) {
    if (filter(chunk->headerOrEmpty())) {
      receiver->pushBackChunk(*chunk);
    }
  }
}

template <typename T>
void VxData<T>::copyTo(std::shared_ptr<VxNode> target, size_t count) const {
  copyFiltered(target, count, [](const ChunkHeader&) { return true; });
}

template <typename T>
void VxData<T>::copySelectedTo(std::shared_ptr<VxNode> target, size_t count) const {
  copyFiltered(target, count, [](const ChunkHeader& h) { return (h.status & 0x1) != 0; });
}

template <typename T>
void VxData<T>::copyDisplayedTo(std::shared_ptr<VxNode> target, size_t count) const {
  copyFiltered(target, count, [](const ChunkHeader& h) { return isDisplayed(h); });
}

template <typename T>
template <typename Prepare>
size_t VxData<T>::moveChunks(VxData& target, size_t count, Prepare prepare) {
  size_t moved = 0;
  while (moved < count && !chunks_.empty()) {
    ChunkPtr chunk = std::move(chunks_.front());
    chunks_.pop_front();
    prepare(*chunk);
    target.chunks_.push_back(std::move(chunk));
    ++moved;
  }
  return moved;
}

template <typename T>
void VxData<T>::recycleInto(Chunk& chunk, const VxData& target) const {
  chunk.clear();
  if (!target.chunks_.empty()) {
    cloneSettings(target.chunks_.back()->time, chunk.time);
  }
}

template <typename T>
void VxData<T>::transfer(std::shared_ptr<VxNode> target, size_t count) {
  VxData* receiver = &requireSameType(target);
  const size_t moved = moveChunks(*receiver, count, [](Chunk&) {});
  receiver->lastValue_ = lastValue_;
  if (moved < count) {
    throwWithLocation(VXAPIException("Not enough chunks available to transfer."));
  }
}

template <typename T>
void VxData<T>::transferRecycle(std::shared_ptr<VxNode> target, size_t count) {
  VxData* receiver = &requireSameType(target);
  const size_t moved =
      moveChunks(*receiver, count, [this, receiver](Chunk& c) { recycleInto(c, *receiver); });
  receiver->growBy(count - moved);
}

template <typename T>
void VxData<T>::transferAndClear(std::shared_ptr<VxNode> target, size_t count) {
  VxData* receiver = &requireSameType(target);
  const size_t moved =
      moveChunks(*receiver, count, [this, receiver](Chunk& c) { recycleInto(c, *receiver); });
  if (moved < count) {
    throwWithLocation(VXAPIException("Not enough chunks available to transfer."));
  }
}

template <typename T>
void VxData<T>::moveFirstChunkData(std::shared_ptr<VxNode> target) {
  VxData* receiver = sameType(target);
  if (receiver == nullptr || receiver->chunks_.empty() || chunks_.empty()) {
    return;
  }
  Chunk& receiving = *receiver->chunks_.back();
  Chunk& giving = *chunks_.front();
  if (&receiving == &giving) {
    return;
  }
  receiving.data.swap(giving.data);
  receiving.time = giving.time;
  receiving.setNonEditedHeaderFields(giving.header);
  chunks_.pop_front();
}

template <typename T>
std::unique_ptr<VxData<T>> VxData<T>::transferAllDataChunks() {
  ChunkList taken;
  taken.swap(chunks_);
  auto node = std::make_unique<VxData>(*this);
  node->chunks_ = std::move(taken);
  return node;
}

// ---------------------------------------------------------------------------------------------------------
// Chunks on a grid

namespace detail {

// Writes `value` to grid element `index` by the operation and counts the write.
template <typename T>
void storeGridValue(std::vector<T>& grid, ChunkMetaData& meta, size_t index, const T& value,
                    GridOperation operation) {
  uint32_t& count = meta.sampleCounts[index];
  if (operation == GridOperation::average || operation == GridOperation::stdev) {
    gridAverage(grid[index], value, count);
  } else {
    grid[index] = value;
  }
  ++count;
  meta.maxSampleCount = std::max(meta.maxSampleCount, count);
}

// The resampling of the general path: one pass over the source chunks that computes, for each grid point of
// the row, either the mean of a dense window or the value interpolated between its two neighbours.
template <typename T>
class GridResampler {
 public:
  using Chunks = std::vector<std::shared_ptr<VxDataChunk<T>>>;
  using It = typename std::vector<T>::const_iterator;

  GridResampler(std::vector<T>& grid, ChunkMetaData& meta, TickType start, TickType step, size_t columns,
                GridMode mode, GridOperation operation, size_t row, GridDirection direction)
      : grid_(grid),
        meta_(meta),
        start_(start),
        step_(step),
        half_(step / 2),
        columns_(columns),
        linear_(mode == GridMode::linear),
        operation_(operation),
        row_(row),
        direction_(direction),
        accumulator_(ElementTraits<T>::makeDefault()) {
    windowStart_ = start < half_ ? start : start - half_;
    windowEnd_ = windowStart_ + columns * step;
  }

  void run(const Chunks& chunks) {
    for (const auto& chunkPtr : chunks) {
      if (column_ >= columns_) {
        return;
      }
      if (processChunk(chunkPtr->data)) {
        return;
      }
    }
  }

 private:
  TickType gridTime() const { return start_ + column_ * step_; }

  // Returns true when the call is finished.
  bool processChunk(const std::vector<T>& data) {
    if (data.empty()) {
      return false;
    }
    It p = lowerBoundByTime(data.begin(), data.end(), windowStart_);
    It h = lowerBoundByTime(p, data.end(), windowEnd_);
    if (p != data.begin() && p != data.end()) {
      --p;
    }
    if (h != data.begin() && h != data.end()) {
      ++h;
    }
    while (column_ < columns_) {
      const TickType n = gridTime();
      if (p == h) {
        break;
      }
      It right;
      size_t averaged = 0;
      if (isBefore(n, elementTimestamp(*p))) {
        right = p;
      } else {
        It q = p;
        size_t number = 0;
        for (; q != h && !isBefore(n, elementTimestamp(*q)); ++q, ++number) {
          if (number >= 3 && !isBefore(elementTimestamp(*q), n - half_)) {
            gridAverage(accumulator_, *q, averaged++);
          }
          left_ = &*q;
        }
        if (q == h) {
          p = h;
          break;
        }
        right = q;
        p = q;
      }
      writePoint(right, h, averaged);
      ++column_;
    }
    if (column_ >= columns_) {
      return true;
    }
    // The candidates of this chunk are used up.
    if (p == data.begin() && left_ != nullptr) {
      // Every remaining point lies between the left sample of an earlier chunk and this chunk's first sample.
      for (; column_ < columns_; ++column_) {
        writePoint(data.begin(), data.begin(), 0);
      }
      return true;
    }
    if (left_ == nullptr && p == data.end()) {
      left_ = &data.back();
    }
    return false;
  }

  void writePoint(It right, It end, size_t averaged) {
    const TickType n = gridTime();
    if (left_ == nullptr || isBefore(n, elementTimestamp(*left_))) {
      return;
    }
    const TickType span = elementTimestamp(*right) - elementTimestamp(*left_);
    if (smallestSpan_ && span >= 2 * *smallestSpan_) {
      return;  // a gap in the data is not bridged
    }
    const size_t index = row_ * columns_ + gridPosition(direction_, row_, column_, columns_);
    if (averaged > 0) {
      for (It q = right; q != end && isBefore(elementTimestamp(*q), n + half_); ++q) {
        gridAverage(accumulator_, *q, averaged++);
      }
      setElementTimestamp(accumulator_, n);
      storeGridValue(grid_, meta_, index, accumulator_, operation_);
    } else {
      storeGridValue(grid_, meta_, index, gridInterpolate(*left_, *right, n, linear_), operation_);
    }
    smallestSpan_ = smallestSpan_ ? std::min(*smallestSpan_, span) : span;
  }

  std::vector<T>& grid_;
  ChunkMetaData& meta_;
  TickType start_;
  TickType step_;
  TickType half_;
  TickType windowStart_ = 0;
  TickType windowEnd_ = 0;
  size_t columns_;
  bool linear_;
  GridOperation operation_;
  size_t row_;
  GridDirection direction_;
  size_t column_ = 0;
  const T* left_ = nullptr;
  std::optional<TickType> smallestSpan_;
  T accumulator_;
};

}  // namespace detail

template <typename T>
bool VxData<T>::makeDataChunk(const VxNode* source, TickType start, TickType end, TickType trigger,
                              bool withNeighbours) {
  if constexpr (!detail::kHasElementTimestamp<T>) {
    return false;
  } else {
    const VxData* from = &requireSameType(source);
    const std::vector<ChunkPtr> sources(from->chunks_.begin(), from->chunks_.end());
    auto chunk = std::make_shared<Chunk>();
    chunk->time.trigger = trigger;
    chunks_.push_back(chunk);
    for (const ChunkPtr& sourceChunk : sources) {
      const auto& data = sourceChunk->data;
      auto first = detail::lowerBoundByTime(data.begin(), data.end(), start);
      auto last = detail::lowerBoundByTime(first, data.end(), end);
      if (withNeighbours) {
        if (first != data.begin() && first != data.end()) {
          --first;
        }
        if (last != data.begin() && last != data.end()) {
          ++last;
        }
      }
      chunk->data.insert(chunk->data.end(), first, last);
    }
    return true;
  }
}

template <typename T>
bool VxData<T>::appendToDataChunk(const VxNode* source, TickType start, TickType end, TickType trigger,
                                  bool withNeighbours) {
  if constexpr (!detail::kHasElementTimestamp<T>) {
    return false;
  } else {
    const VxData* from = &requireSameType(source);
    if (chunks_.empty() || chunks_.back()->empty() ||
        detail::elementTimestamp(chunks_.back()->data.back()) < start) {
      return makeDataChunk(source, start, end, trigger, withNeighbours);
    }
    Chunk& chunk = *chunks_.back();
    const TickType newest = detail::elementTimestamp(chunk.data.back());
    const std::vector<ChunkPtr> sources(from->chunks_.begin(), from->chunks_.end());
    std::vector<T> added;
    for (const ChunkPtr& sourceChunk : sources) {
      const auto& data = sourceChunk->data;
      auto first = detail::firstAfter(data.begin(), data.end(), newest);
      auto last = detail::lowerBoundByTime(first, data.end(), end);
      if (withNeighbours && last != data.begin() && last != data.end()) {
        ++last;
      }
      added.insert(added.end(), first, last);
    }
    chunk.data.insert(chunk.data.end(), std::make_move_iterator(added.begin()),
                      std::make_move_iterator(added.end()));
    return false;
  }
}

template <typename T>
bool VxData<T>::makeDataChunkResampled(const VxNode* source, ChunkMetaData& meta, TickType start,
                                       TickType step, TickType trigger, size_t columns, GridMode mode,
                                       GridOperation operation, bool newChunk, size_t row, size_t rows,
                                       GridDirection direction) {
  if constexpr (!detail::kHasElementTimestamp<T>) {
    return false;
  } else {
    const VxData* from = &requireSameType(source);
    if (from == this) {
      throwWithLocation(VXAPIException("A node cannot be resampled onto itself."));
    }
    // A step of 0 would put every column at one time and divide by zero on the fast path.
    if (step == 0) {
      throwWithLocation(VXAPIException("Grid step must be at least 1."));
    }
    if (row >= rows || columns == 0 || rows > std::numeric_limits<size_t>::max() / columns) {
      throwWithLocation(VXAPIException("Grid row " + std::to_string(row) + " lies outside a grid of " +
                                       std::to_string(rows) + " x " + std::to_string(columns) + " points."));
    }
    const size_t points = rows * columns;
    const bool started = newChunk || chunks_.empty() || meta.sampleCounts.size() != points;
    if (started) {
      chunks_.push_back(std::make_shared<Chunk>());
      meta.sampleCounts.clear();
      meta.rowValues.clear();
      meta.maxSampleCount = 0;
    }
    meta.sampleCounts.resize(points, 0);
    meta.rowValues.resize(rows, 0);
    Chunk& grid = *chunks_.back();
    grid.data.resize(points, detail::ElementTraits<T>::makeDefault());
    grid.time.trigger = trigger;

    const TickType sourceDelta = from->timestampDelta();
    const bool onGrid = step != 0 && sourceDelta == step && (from->latestTimestamp() - start) % step == 0;
    const std::vector<ChunkPtr> sources(from->chunks_.begin(), from->chunks_.end());
    if (onGrid) {
      logging::detail::LogRecord(logging::Severity::status) << "Ultra fast grid assignment possible";
      const TickType gridEnd = start + columns * step;
      size_t column = 0;
      for (const ChunkPtr& sourceChunk : sources) {
        const auto& data = sourceChunk->data;
        const auto first = detail::lowerBoundByTime(data.begin(), data.end(), start);
        const auto last = detail::lowerBoundByTime(first, data.end(), gridEnd);
        for (auto e = first; e != last; ++e) {
          while (column < columns && start + column * step < detail::elementTimestamp(*e)) {
            ++column;
          }
          if (column >= columns) {
            break;  // surplus samples never land outside the row
          }
          const size_t index = row * columns + gridPosition(direction, row, column, columns);
          detail::storeGridValue(grid.data, meta, index, *e, operation);
          ++column;
        }
      }
    } else {
      detail::GridResampler<T>(grid.data, meta, start, step, columns, mode, operation, row, direction)
          .run(sources);
    }
    return started;
  }
}

}  // namespace oxmira
