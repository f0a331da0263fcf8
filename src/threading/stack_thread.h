#pragma once
// Work that needs a deeper stack than the calling thread may have (recursive descent over program text
// written by users, whose nesting is bounded only by the grammar's limits) runs on a helper thread with a
// stack of a known size. The caller waits for it, and whatever the work throws reaches the caller with its
// type and text:
//
//   runWithStack(64 << 20, "compile", [&] { result = compileText(text); });
//
// A call made on a helper thread whose stack is at least as large runs inline, so entries that call each
// other do not start a thread per level.

#include <cstddef>
#include <functional>
#include <string>

namespace oxmira {

// Runs `work` on a new thread named `name` whose stack holds `stackBytes`, or inline when the calling thread
// is such a helper thread with at least that much stack, and returns when it is done. Throws `Exception`
// with the system's text when the thread cannot be started.
void runWithStack(std::size_t stackBytes, const std::string& name, const std::function<void()>& work);

// The stack size of the helper thread the caller runs on; 0 on any other thread.
std::size_t currentHelperStackBytes() noexcept;

}  // namespace oxmira
