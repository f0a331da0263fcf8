#include "device/types/device_option.h"

#include <array>
#include <locale>
#include <optional>
#include <unordered_map>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "errors/exception.h"

namespace oxmira {
namespace {

constexpr std::array<const char*, 31> kOptionTexts{
    "PZ",  "KQ",  "ZB",    "PLL",   "PID",   "MOD", "RT",   "JIT",  "AWG",  "DIG", "10G",
    "LW",  "T8P", "GOS",   "BOX",   "IA",    "WEB", "CNT",  "MEXA", "ME",   "PC",  "QA",
    "FIQ", "4RV", "UW2XN", "UW4XN", "UW6XN", "BIK", "PLUS", "WAP",  "T300K"};

}  // namespace

std::string toString(DeviceOption option, DeviceFamily family) {
  if (family == DeviceFamily::Nx4) {
    if (option == DeviceOption::Pz) {
      return "PZV";
    }
    if (option == DeviceOption::Rt) {
      return "PEX";
    }
  }
  const auto value = static_cast<std::int32_t>(option);
  if (value < 0 || value >= static_cast<std::int32_t>(kOptionTexts.size())) {
    return "";
  }
  return kOptionTexts[static_cast<std::size_t>(value)];
}

namespace {
std::optional<DeviceOption> findDeviceOption(std::string_view text) {
  static const std::unordered_map<std::string_view, DeviceOption> table = [] {
    std::unordered_map<std::string_view, DeviceOption> t;
    for (std::size_t i = 0; i < kOptionTexts.size(); ++i) {
      t.emplace(kOptionTexts[i], static_cast<DeviceOption>(i));
    }
    t.emplace("PZV", DeviceOption::Pz);
    t.emplace("PEX", DeviceOption::Rt);
    return t;
  }();
  auto it = table.find(text);
  return it == table.end() ? std::nullopt : std::optional<DeviceOption>(it->second);
}
}  // namespace

DeviceOption toDeviceOption(std::string_view text) {
  if (text.empty()) {
    OXMIRA_THROW(Exception("Empty device option string."));
  }
  auto option = findDeviceOption(text);
  if (!option) {
    OXMIRA_THROW(Exception("Unknown device option '" + std::string(text) + "'."));
  }
  return *option;
}

std::vector<std::string> splitDeviceOptions(std::string_view text) {
  const std::string trimmed = boost::algorithm::trim_copy(std::string(text), std::locale());
  std::vector<std::string> pieces;
  if (trimmed.empty()) {
    return pieces;
  }
  std::size_t start = 0;
  while (true) {
    const auto end = trimmed.find('\n', start);
    if (end == std::string::npos) {
      pieces.push_back(trimmed.substr(start));
      break;
    }
    pieces.push_back(trimmed.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

DeviceOptionSet::DeviceOptionSet(std::initializer_list<DeviceOption> options, DeviceFamily family)
    : family_(family) {
  for (auto option : options) {
    insert(option);
  }
}

void DeviceOptionSet::insert(DeviceOption option) {
  options_.insert(option);
  names_.emplace(toString(option, family_), option);
}

DeviceOptionSet toDeviceOptions(const std::vector<std::string>& texts, DeviceFamily family) {
  DeviceOptionSet set(family);
  for (const auto& text : texts) {
    // Unrecognised option texts are dropped; callers that report them compare texts themselves.
    if (auto option = findDeviceOption(text)) {
      set.insert(*option);
    }
  }
  return set;
}

std::string toString(const DeviceOptionSet& options, DeviceFamily family, const std::string& separator) {
  std::vector<std::string> texts;
  for (auto option : options) {
    texts.push_back(toString(option, family));
  }
  return boost::algorithm::join(texts, separator);
}

}  // namespace oxmira
