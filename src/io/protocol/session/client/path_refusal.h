#pragma once
// The refusal of a path that names no node at all ("" or "/") by a command that needs one, in the same words
// whichever protocol the session speaks.

#include <string>
#include <string_view>

namespace oxmira {

// Throws VXAPIException "'<path>' is not a valid path for command '<command>'. '<command>' does not accept a
// single '/' or an empty path.".
[[noreturn]] void throwPathWithoutNode(const std::string& path, std::string_view command);

}  // namespace oxmira
