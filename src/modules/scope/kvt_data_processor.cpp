#include "modules/scope/kvt_data_processor.h"

#include <atomic>
#include <cmath>
#include <optional>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/chunk_name_generator.h"
#include "modules/common/fft_window.h"
#include "modules/scope/real_fft_scope_processor.h"
#include "modules/scope/scope_averager.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "utils/numbers.h"

namespace oxmira {

namespace kvt_scope {

using Complex = std::complex<double>;

// Shared by every scope module of the process.
std::atomic<uint32_t> sequenceCounter{0};

class ProcessorBase {
 public:
  ProcessorBase(const ScopeSettings& settings, ScopeStatus& status) : settings_(settings), status_(status) {}

 protected:
  void countRecord() {
    ++recordCount_;
    status_.averagerCount.set(recordCount_);
  }

  const ScopeSettings& settings_;
  ScopeStatus& status_;
  ScopeAverager averager_;
  uint64_t recordCount_ = 0;
};

class RealTimeProcessor final : public KvtShotProcessor<double>, ProcessorBase {
 public:
  using ProcessorBase::ProcessorBase;
  ScopeShotData doProcess(const std::vector<std::span<const double>>& segments, double) override {
    ScopeShotData shot{ScopeShotData::Kind::RealTime, {}};
    const uint64_t n = segments.front().size() * segments.size();
    setupAverager(averager_, settings_, n, recordCount_);
    shot.values.reserve(n);
    uint64_t p = 0;
    for (const auto& segment : segments) {
      for (const double v : segment) {
        shot.values.push_back(averager_.average(p++, static_cast<float>(v), recordCount_));
      }
    }
    countRecord();
    return shot;
  }
};

class ComplexTimeProcessor final : public KvtShotProcessor<Complex>, ProcessorBase {
 public:
  using ProcessorBase::ProcessorBase;
  ScopeShotData doProcess(const std::vector<std::span<const Complex>>& segments, double) override {
    ScopeShotData shot{ScopeShotData::Kind::ComplexTime, {}};
    const uint64_t n = 2 * segments.front().size() * segments.size();
    setupAverager(averager_, settings_, n, recordCount_);
    shot.values.reserve(n);
    uint64_t p = 0;
    for (const bool imaginary : {false, true}) {
      for (const auto& segment : segments) {
        for (const Complex& v : segment) {
          const double part = imaginary ? v.imag() : v.real();
          shot.values.push_back(averager_.average(p++, static_cast<float>(part), recordCount_));
        }
      }
    }
    countRecord();
    return shot;
  }
};

class RealFftProcessor final : public KvtShotProcessor<double>, ProcessorBase {
 public:
  using ProcessorBase::ProcessorBase;
  ScopeShotData doProcess(const std::vector<std::span<const double>>& segments, double dt) override {
    const uint64_t length = segments.front().size();
    const uint64_t bins = length / 2 + 1;
    ScopeShotData shot{ScopeShotData::Kind::RealFft, ScopeSamples<float>(bins * segments.size(), 0.0F)};
    setupAverager(averager_, settings_, bins * segments.size(), recordCount_);
    for (uint64_t s = 0; s < segments.size() && length > 0; ++s) {
      const std::span<const double> segment = segments[s];
      fft_.resize(segment.size());
      const auto window = windowCache_.getFftWindow(static_cast<FftWindowType>(settings_.fftWindow), segment.size());
      for (uint64_t i = 0; i < segment.size(); ++i) {
        fft_.setInput(i, static_cast<float>(window->w(i) * static_cast<double>(static_cast<float>(segment[i]))));
      }
      fft_.perform();
      RealFftScopeDataProcessor stage(fft_, settings_, SegmentAverager(averager_, bins, s), recordCount_);
      stage.fillTarget(std::span<float>(shot.values).subspan(s * bins, bins), dt, *window);
    }
    countRecord();
    return shot;
  }

 private:
  RealToComplexFloatFft fft_;
  FftWindowCache windowCache_;
};

class ComplexFftProcessor final : public KvtShotProcessor<Complex>, ProcessorBase {
 public:
  using ProcessorBase::ProcessorBase;
  ScopeShotData doProcess(const std::vector<std::span<const Complex>>& segments, double dt) override {
    ScopeShotData shot{ScopeShotData::Kind::ComplexFft, {}};
    const uint64_t length = segments.front().size();
    setupAverager(averager_, settings_, length * segments.size(), recordCount_);
    if (length > 0) {
      shot.values.reserve(length * segments.size());
      const auto window = windowCache_.getFftWindow(static_cast<FftWindowType>(settings_.fftWindow), length);
      fft_.resize(length);
      const double scale = 1.0 / (window->gain(settings_.fftPowerCompensation) * static_cast<double>(length));
      const double enbw = window->nenbw() / (dt * static_cast<double>(length));
      uint64_t p = 0;
      for (const auto& segment : segments) {
        for (uint64_t i = 0; i < length; ++i) {
          const double w = window->w(i);
          fft_.setInput(i, static_cast<float>(segment[i].real() * w), static_cast<float>(w * segment[i].imag()));
        }
        fft_.perform();
        for (uint64_t q = 0; q < length; ++q) {
          float a = static_cast<float>(fft_.r((q + length / 2) % length) * scale);
          if (settings_.fftPower) {
            a *= a;
            if (settings_.fftSpectralDensity) {
              a /= static_cast<float>(enbw);
            }
          } else if (settings_.fftSpectralDensity) {
            a /= static_cast<float>(std::sqrt(enbw));
          }
          shot.values.push_back(averager_.average(p++, a, recordCount_));
        }
      }
    }
    countRecord();
    return shot;
  }

 private:
  ComplexToComplexFloatFft fft_;
  FftWindowCache windowCache_;
};

}  // namespace kvt_scope

template <>
std::unique_ptr<KvtShotProcessor<double>> KvtShotProcessor<double>::make(const ScopeSettings& settings,
                                                                         ScopeStatus& status) {
  if (settings.mode == 3) {
    return std::make_unique<kvt_scope::RealFftProcessor>(settings, status);
  }
  return std::make_unique<kvt_scope::RealTimeProcessor>(settings, status);
}

template <>
std::unique_ptr<KvtShotProcessor<std::complex<double>>> KvtShotProcessor<std::complex<double>>::make(
    const ScopeSettings& settings, ScopeStatus& status) {
  if (settings.mode == 3) {
    return std::make_unique<kvt_scope::ComplexFftProcessor>(settings, status);
  }
  return std::make_unique<kvt_scope::ComplexTimeProcessor>(settings, status);
}

CoreScopeWave toScopeWave(ScopeShotData shot, const vxcom::KvtScopeData::Header& header, double timebase) {
  using Kind = ScopeShotData::Kind;
  const uint32_t channels = shot.numEnabledChannels();
  const uint64_t n = shot.values.size() / channels;
  CoreScopeWave wave(timebase);
  wave.timestamp = header.timestamp + uint64_t{header.timestampDiff} * n;
  wave.firstsampletimestamp = header.timestamp;
  wave.triggertimestamp = header.triggerTimestamp;
  wave.dt = static_cast<double>(header.timestampDiff) * timebase;
  wave.enabledchannels = channels;
  wave.sequencenumber = kvt_scope::sequenceCounter.fetch_add(1);
  wave.segmentnumber = 0;
  wave.totalsegments = header.numSegments;
  wave.blocknumber = 0;
  wave.totalsamples = n;
  wave.blockmarker = 1;
  wave.flags = kScopeWaveComplete;
  wave.sampleformat = 2;
  wave.samplecount = 0;
  wave.centerfrequency = header.centerFrequency;
  const auto input = static_cast<uint8_t>(header.inputSelect & 0xFF);
  for (size_t c = 0; c < 4; ++c) {
    wave.channelscaling[c] = 0.0F;
    wave.channeloffset[c] = 0.0;
  }
  const auto enable = [&](size_t c, uint8_t math) {
    wave.channelenable[c] = 1;
    wave.channelinput[c] = input;
    wave.channelmath[c] = math;
    wave.channelscaling[c] = 1.0F;
  };
  switch (shot.kind) {
    case Kind::RealTime:
      enable(0, 0);
      break;
    case Kind::ComplexTime:
      enable(0, 0);
      enable(1, 0);
      break;
    case Kind::RealFft:
      enable(2, 2);
      break;
    case Kind::ComplexFft:
      enable(2, 6);
      break;
  }
  wave.floatSamples = std::move(shot.values);
  return wave;
}

bool KvtDataProcessor::process(const KvtScopeVectorData& vector, double timebase) {
  progress_ = 0;
  const vxcom::KvtScopeData::Header& header = vector.header;
  const double dt = static_cast<double>(header.timestampDiff) * timebase;
  std::optional<ScopeShotData> shot;
  switch (vector.elementType) {
    case VX_VECTOR_ELEMENT_TYPE_DOUBLE:
      shot = processSegments(vector.getVectorData<double>(), header.numSegments, dt);
      break;
    case VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
      shot = processSegments(vector.getVectorData<std::complex<double>>(), header.numSegments, dt);
      break;
    default:
      throwWithLocation(Exception("Unsupported data element type in KvtDataProcessor."));
  }
  if (!shot) {
    return false;
  }
  saveScopeWave(toScopeWave(std::move(*shot), header, timebase));
  progress_ = 1.0;
  return true;
}

template <typename T>
std::optional<ScopeShotData> KvtDataProcessor::processSegments(const std::vector<T>& values, uint32_t segmentCount,
                                                              double dt) {
  // A segment needs a sample: a count of 0, or more segments than samples, is no shot; an empty vector is one
  // empty segment at most, whatever count its header claims, before anything is allocated per segment.
  if (segmentCount == 0 || (segmentCount > values.size() && !(values.empty() && segmentCount == 1))) {
    logging::detail::LogRecord(logging::Severity::error)
        << "Scope vector of " << values.size() << " samples in " << segmentCount << " segments ignored.";
    return std::nullopt;
  }
  const uint64_t length = values.size() / segmentCount;
  std::vector<std::span<const T>> segments;
  segments.reserve(segmentCount);
  for (uint64_t s = 0; s < segmentCount; ++s) {
    segments.emplace_back(values.data() + s * length, length);
  }
  checkForRestart(values.size(), dt);
  using Processor = std::unique_ptr<KvtShotProcessor<T>>;
  if (!std::holds_alternative<Processor>(processor_)) {
    processor_ = KvtShotProcessor<T>::make(context_.settings, context_.status);
  }
  return std::get<Processor>(processor_)->doProcess(segments, dt);
}

void KvtDataProcessor::checkForRestart(uint64_t size, double dt) {
  if (size != lastSize_ || !floatEqual(dt, lastDt_)) {
    processor_ = std::monostate{};
  }
  lastSize_ = size;
  lastDt_ = dt;
}

void KvtDataProcessor::saveScopeWave(CoreScopeWave record) {
  ScopeNode& target = *context_.target;
  trimHistory(target, context_.settings.historyLength);
  const uint64_t start = record.firstsampletimestamp;
  auto header = std::make_shared<ChunkHeader>(start, context_.chunkNameGenerator->get(start));
  header->gridRows = record.totalsegments;
  header->gridCols = static_cast<uint32_t>(record.numSamplesPerSegment().first);
  header->flags |= kChunkFinished;
  target.growBy(1);
  ScopeChunk& chunk = target.lastDataChunk();
  chunk.time.lastTimestamp = record.timestamp;
  chunk.header = header;
  chunk.data.push_back(std::move(record));
  header->chunkSizeBytes = sizeInBytes(chunk);
  ++numRecords_;
}

}  // namespace oxmira
