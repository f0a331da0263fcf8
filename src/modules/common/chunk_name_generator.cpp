#include "modules/common/chunk_name_generator.h"

#include <fmt/format.h>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace oxmira {

std::string ChunkNameGenerator::get(uint64_t key) {
  if (key == lastKey_) {
    return name_;
  }
  const auto now = boost::posix_time::microsec_clock::local_time().time_of_day();
  // hh:mm:ss and the fraction in units of 100 µs.
  const auto micros = now.fractional_seconds() * 1000000 / boost::posix_time::time_duration::ticks_per_second();
  name_ = fmt::format("{:03d} {:02d}:{:02d}:{:02d}.{:04d}", counter_, now.hours(), now.minutes(), now.seconds(),
                      micros / 100);
  lastKey_ = key;
  counter_ = counter_ >= 999 ? 0 : counter_ + 1;
  return name_;
}

}  // namespace oxmira
