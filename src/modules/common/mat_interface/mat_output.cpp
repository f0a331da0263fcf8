#include "modules/common/mat_interface/mat_output.h"

#include <algorithm>
#include <cstring>
#include <ios>
#include <new>
#include <unordered_map>

#include "nodes/common/container/buffer_pool.h"

namespace oxmira::mat {

namespace {

constexpr size_t kBlockCount = 3;
// Values drawn per array in one round over a group: the samples of a round stay in the processor's cache
// while the group's arrays draw from them.
constexpr uint64_t kRoundValues = 4096;

// Blocks start at a large page, so that each of their large pages can be backed as one.
constexpr size_t kBlockAlignment = size_t{2} << 20;
// Blocks kept for later writers: enough for two writers at a time.
constexpr size_t kKeptBlocks = 2 * kBlockCount;

// The blocks of the process's writers, between their files. Never destroyed: a writer may end during exit.
class BlockStore {
 public:
  static BlockStore& instance() {
    static auto* store = new BlockStore;
    return *store;
  }

  std::vector<std::unique_ptr<BlockBytes>> take() {
    std::vector<std::unique_ptr<BlockBytes>> blocks;
    {
      std::lock_guard lock(mutex_);
      while (blocks.size() < kBlockCount && !kept_.empty()) {
        blocks.push_back(std::move(kept_.back()));
        kept_.pop_back();
      }
    }
    while (blocks.size() < kBlockCount) {
      blocks.push_back(std::make_unique<BlockBytes>(MatBlockWriter::kBlockBytes));
    }
    return blocks;
  }

  void give(std::vector<std::unique_ptr<BlockBytes>>& blocks) {
    std::lock_guard lock(mutex_);
    for (auto& block : blocks) {
      if (kept_.size() < kKeptBlocks) {
        kept_.push_back(std::move(block));
      }
    }
    blocks.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<BlockBytes>> kept_;
};

}  // namespace

BlockBytes::BlockBytes(size_t size)
    : data_(static_cast<char*>(::operator new(size, std::align_val_t{kBlockAlignment}))), size_(size) {
  oxmira::detail::adviseLargePages(data_.get(), size_);
}

void BlockBytes::Free::operator()(char* data) const noexcept {
  ::operator delete(data, std::align_val_t{kBlockAlignment});
}

MatBlockWriter::MatBlockWriter(std::ostream& target) : target_(target), blocks_(BlockStore::instance().take()) {
  current_ = blocks_[0].get();
  for (size_t i = 1; i < blocks_.size(); ++i) {
    free_.push_back(blocks_[i].get());
  }
  setp(current_->data(), current_->data() + current_->size());
  writer_ = std::thread([this] { run(); });
}

MatBlockWriter::~MatBlockWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queued_.clear();
  }
  changed_.notify_all();
  writer_.join();
  BlockStore::instance().give(blocks_);
}

void MatBlockWriter::run() {
  uint64_t end = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) {
      return;
    }
    const Block block = std::move(queued_.front());
    queued_.pop_front();
    writing_ = true;
    bool good = !failed_;
    lock.unlock();
    for (const Segment& segment : block.segments) {
      if (!good || segment.length == 0) {
        continue;
      }
      if (segment.offset != end) {
        target_.seekp(static_cast<std::streamoff>(segment.offset));
      }
      target_.write(block.bytes->data() + segment.begin, static_cast<std::streamsize>(segment.length));
      end = segment.offset + segment.length;
      good = target_.good();
    }
    lock.lock();
    failed_ = failed_ || !good;
    writing_ = false;
    free_.push_back(block.bytes);
    changed_.notify_all();
  }
}

void MatBlockWriter::throwIfFailed() {
  if (failed_) {
    throw std::ios_base::failure("writing the MAT file failed");
  }
}

void MatBlockWriter::handOver() {
  const uint64_t offset = position();
  segments_.push_back({openOffset_, openBegin_, static_cast<size_t>(pptr() - pbase()) - openBegin_});
  std::unique_lock lock(mutex_);
  throwIfFailed();
  queued_.push_back({current_, std::move(segments_)});
  changed_.notify_all();
  changed_.wait(lock, [this] { return !free_.empty(); });
  current_ = free_.back();
  free_.pop_back();
  segments_.clear();
  setp(current_->data(), current_->data() + current_->size());
  openBegin_ = 0;
  openOffset_ = offset;
}

void MatBlockWriter::moveTo(uint64_t offset, size_t minimum) {
  const auto used = static_cast<size_t>(pptr() - pbase());
  const size_t aligned = (used + 7) & ~size_t{7};
  if (aligned + minimum > current_->size()) {
    handOver();
  } else {
    segments_.push_back({openOffset_, openBegin_, used - openBegin_});
    pbump(static_cast<int>(aligned - used));
  }
  openBegin_ = static_cast<size_t>(pptr() - pbase());
  openOffset_ = offset;
}

void MatBlockWriter::defer(DeferredValues values) {
  const uint64_t offset = position();
  const uint64_t bytes = values.count * values.valueSize;
  deferred_.push_back({offset, std::move(values)});
  moveTo(offset + bytes, 0);
}

std::streamsize MatBlockWriter::xsputn(const char* data, std::streamsize count) {
  std::streamsize done = 0;
  while (done < count) {
    if (pptr() == epptr()) {
      handOver();
    }
    const auto piece = std::min<std::streamsize>(count - done, epptr() - pptr());
    std::memcpy(pptr(), data + done, static_cast<size_t>(piece));
    pbump(static_cast<int>(piece));
    done += piece;
  }
  return done;
}

MatBlockWriter::int_type MatBlockWriter::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  handOver();
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

void MatBlockWriter::drawDeferred() {
  // Groups in the order of their first array; the arrays of a group in file order.
  std::vector<std::vector<const Deferred*>> groups;
  std::unordered_map<const void*, size_t> groupIndex;
  struct Region {
    const DeferredValues* values;
    char* out;
    uint64_t count;
  };
  std::vector<Region> regions;
  for (const Deferred& entry : deferred_) {
    const auto [found, added] = groupIndex.try_emplace(entry.values.group, groups.size());
    if (added) {
      groups.emplace_back();
    }
    groups[found->second].push_back(&entry);
  }
  for (const auto& group : groups) {
    uint64_t longest = 0;
    size_t valueBytes = 0;
    for (const Deferred* entry : group) {
      longest = std::max(longest, entry->values.count);
      valueBytes += entry->values.valueSize;
    }
    // Each array's values of a stripe go to one region of a block, so that the file is written in a few large
    // pieces, while the values are drawn a round at a time. A group too wide for one round of every array in a
    // block is drawn round by round into pieces of a round each.
    const size_t alignment = 8 * group.size();
    const uint64_t rounds = valueBytes * kRoundValues + alignment <= kBlockBytes
                                ? (kBlockBytes - alignment) / (valueBytes * kRoundValues)
                                : 0;
    const uint64_t stripe = rounds > 0 ? rounds * kRoundValues : kRoundValues;
    for (uint64_t first = 0; first < longest; first += stripe) {
      if (rounds > 0) {
        // The whole stripe in the current block: nothing placed in it is handed over before it is drawn.
        moveTo(position(), static_cast<size_t>(stripe * valueBytes + alignment));
      }
      regions.clear();
      for (const Deferred* entry : group) {
        const DeferredValues& values = entry->values;
        if (first >= values.count) {
          continue;
        }
        const uint64_t n = std::min(stripe, values.count - first);
        const size_t bytes = static_cast<size_t>(n * values.valueSize);
        moveTo(entry->offset + first * values.valueSize, bytes);
        regions.push_back({&values, pptr(), n});
        if (rounds == 0) {
          values.fill(first, n, pptr());
        }
        pbump(static_cast<int>(bytes));
      }
      for (uint64_t done = 0; rounds > 0 && done < stripe; done += kRoundValues) {
        for (const Region& region : regions) {
          if (done < region.count) {
            const uint64_t n = std::min(kRoundValues, region.count - done);
            region.values->fill(first + done, n, region.out + done * region.values->valueSize);
          }
        }
      }
    }
  }
  deferred_.clear();
}

void MatBlockWriter::finish() {
  size_ = position();
  drawDeferred();
  if (pptr() != pbase()) {
    handOver();
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queued_.empty() && !writing_; });
  throwIfFailed();
}

}  // namespace oxmira::mat
