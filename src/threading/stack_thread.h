#pragma once
// Work that needs a deeper stack than the calling thread may have (recursive walks over program text
// written by users, whose nesting only the grammar's limits bound) runs on a helper thread with a stack of
// a known size. The caller waits for it, and whatever the work throws reaches the caller with its type and
// text:
//
//   runWithStack(64 << 20, "compile", [&] { result = compileText(text); });
//
// A helper thread stays for a while after its work (see setStackThreadLinger) and takes the next work
// that fits its stack, so that successive calls find a thread, and its memory, ready. Calls from several
// threads at once each get a helper of their own. A call made on a helper thread whose stack is at least
// as large runs inline.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace oxmira {

// Runs `work` on a helper thread named `name` whose stack holds `stackBytes`, or inline when the calling
// thread is such a helper with at least that much stack, and returns when it is done. Throws `Exception`
// with the system's text when no thread can be started.
void runWithStack(std::size_t stackBytes, const std::string& name, const std::function<void()>& work);

// The stack size of the helper thread the caller runs on; 0 on any other thread.
std::size_t currentHelperStackBytes() noexcept;

// How long an idle helper thread waits for more work before it ends (10 s unless set).
void setStackThreadLinger(std::chrono::milliseconds linger);
// Helper threads that wait for work.
std::size_t idleStackThreads();

}  // namespace oxmira
