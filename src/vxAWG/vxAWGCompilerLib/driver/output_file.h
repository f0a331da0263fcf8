#pragma once
// The compiler's files (program file, listing, debug dumps) are written whole or not at all: the bytes go to
// a fresh file beside the named one, created exclusively and never through a symbolic link, which is then
// renamed over the name. A link at the name is replaced, not followed, so nothing lands outside the named
// place, and a failure leaves an earlier file as it was.

#include <string>
#include <string_view>

namespace oxmira {

// Replaces the file `path` by one holding `bytes`. VXAWGCompilerException "Could not write to file '<path>':
// <reason>" when any step fails (message 148 for a path that names no file).
void replaceFileWith(const std::string& path, std::string_view bytes);

}  // namespace oxmira
