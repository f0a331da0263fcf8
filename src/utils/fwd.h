#pragma once
// Forward declarations of the general utility types.

namespace oxmira {
template <class T, class Tag>
class TypedValue;
struct PathTag;
struct PathTokenViewTag;
template <class T>
class SharedOnly;
template <class T>
struct FromStringConverter;
class ScopeExit;
class Pather;
class Statistics;
class RandomGenerator;
class TimeTracker;
class IntervalTimer;
class VxFolder;
namespace utils {
template <class T>
class Clonable;
}  // namespace utils
}  // namespace oxmira
