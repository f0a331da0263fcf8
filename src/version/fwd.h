#pragma once
// Forward declarations of the version types.

namespace oxmira {
class CalVer;
class SemVer;
}  // namespace oxmira
