#include "nodes/common/sample_loss_detector.h"

#include <algorithm>

#include "logging/throttle.h"

namespace oxmira::detail {

namespace {

TickType deviation(TickType expected, TickType observed) {
  return expected > observed ? expected - observed : observed - expected;
}

// One mismatch followed by a match is a lost block; two mismatches in a row are a change of the sample rate,
// after which the second observed spacing is the expected one.
void compareSpacing(TickType observed, TickType tolerance, ContinuousTime& time) {
  const bool mismatch = deviation(time.timestampDelta, observed) > tolerance;
  if (mismatch && !time.rateChangePending) {
    time.rateChangePending = true;
  } else if (mismatch) {
    time.rateChangePending = false;
    time.rateChange = true;
    time.timestampDelta = observed;
  } else if (time.rateChangePending) {
    time.rateChangePending = false;
    time.dataLoss = true;
    time.blockLoss = true;
  }
}

// Appends the timestamps missing between `previous` and `timestamp`. A gap that is no whole multiple of the
// spacing, or that runs backwards, cannot be filled and raises InvalidTimeDeltaException. The whole list of an
// event holds at most kMaxFilledGap - 1 timestamps: an event of many records, each behind a long gap, would
// otherwise ask for billions of fillers.
void fillMissingTimestamps(TickType timestamp, TickType previous, ContinuousTime& time,
                           std::vector<TickType>& list, size_t index) {
  const TickType d = time.timestampDelta;
  const TickType gap = timestamp - previous;
  if (timestamp < previous || gap % d != 0) {
    time.invalidTimestamp = true;
    throw InvalidTimeDeltaException(list, index);
  }
  constexpr TickType kLimit = SampleLossDetector::kMaxFilledGap;
  const TickType room = kLimit - std::min<TickType>(list.size(), kLimit);
  const TickType q = std::min(gap / d, room);
  for (TickType k = 1; k + 1 <= q; ++k) {
    list.push_back(previous + k * d);
  }
}

std::vector<TickType> listMissing(const std::optional<TickType>& last,
                                  const std::vector<TickType>& timestamps, ContinuousTime& time) {
  std::vector<TickType> list;
  if (timestamps.empty() || time.timestampDelta == 0) {
    return list;
  }
  if (last) {
    fillMissingTimestamps(timestamps[0], *last, time, list, 0);
  }
  for (size_t i = 1; i < timestamps.size(); ++i) {
    fillMissingTimestamps(timestamps[i], timestamps[i - 1], time, list, i);
  }
  return list;
}

void warnResynchronised(TickType from, TickType to) {
  logging::detail::ThrottledLogRecord({logging::Severity::warning}, 10)
      << "Timestamp gap is not a multiple of the sample spacing; resynchronising sample-loss detection from "
      << from << " to " << to << ".";
}

}  // namespace

void SampleLossDetector::checkAgainstPreviousEvent(TickType first, ContinuousTime& time) const {
  if (!lastTimestamp_) {
    return;
  }
  if (first < *lastTimestamp_) {
    logIllegalTimestamp(first, *lastTimestamp_);
    return;
  }
  const TickType s = first - *lastTimestamp_;
  if (time.timestampDelta == 0) {
    time.timestampDelta = s;
    return;
  }
  compareSpacing(s, kToleranceBetweenEvents, time);
}

std::vector<TickType> SampleLossDetector::missingTimestamps(const std::vector<TickType>& timestamps,
                                                            ContinuousTime& time) {
  const size_t n = timestamps.size();
  if (n == 0) {
    return {};
  }
  std::vector<TickType> result;
  if (time.detectHoles || time.fillHoles) {
    checkAgainstPreviousEvent(timestamps[0], time);
    if (n >= 2) {
      if (time.timestampDelta == 0) {
        time.timestampDelta = timestamps[1] - timestamps[0];
      }
      if ((n - 1) * time.timestampDelta == timestamps[n - 1] - timestamps[0]) {
        if (time.rateChangePending) {
          time.rateChangePending = false;
          time.dataLoss = true;
          time.blockLoss = true;
        }
      } else {
        for (size_t i = 1; i < n; ++i) {
          compareSpacing(timestamps[i] - timestamps[i - 1], kToleranceInsideEvent, time);
        }
      }
    }
    if (time.fillHoles && time.dataLoss && time.timestampDelta != 0) {
      if (time.rateChange) {
        time.invalidTimestamp = true;
      } else {
        try {
          result = listMissing(lastTimestamp_, timestamps, time);
        } catch (const InvalidTimeDeltaException&) {
          // Without a new reference every later event would be measured against the same broken gap and be
          // cut at its start; continue from this event's end instead.
          warnResynchronised(lastTimestamp_.value_or(timestamps[0]), timestamps[n - 1]);
          lastTimestamp_ = timestamps[n - 1];
          throw;
        }
      }
    }
  }
  lastTimestamp_ = timestamps[n - 1];
  return result;
}

std::vector<TickType> SampleLossDetector::detectMissingTimestamps(const std::vector<TickType>& timestamps,
                                                                  ContinuousTime& time) const {
  return listMissing(lastTimestamp_, timestamps, time);
}

void SampleLossDetector::detectVectorTransferGap(TickType start, TickType spacing, size_t count,
                                                 ContinuousTime& time) {
  if (count == 0) {
    return;
  }
  if (time.detectHoles) {
    doDetectVectorTransferGap(start, spacing, time);
  }
  lastTimestamp_ = start + (count - 1) * spacing;
}

void SampleLossDetector::doDetectVectorTransferGap(TickType start, TickType spacing,
                                                   ContinuousTime& time) const {
  if (lastTimestamp_ && *lastTimestamp_ + spacing != start) {
    time.dataLoss = true;
    time.blockLoss = true;
  }
  if (time.timestampDelta != 0 && time.timestampDelta != spacing) {
    time.rateChangePending = false;
    time.rateChange = true;
  }
  time.timestampDelta = spacing;
}

}  // namespace oxmira::detail
