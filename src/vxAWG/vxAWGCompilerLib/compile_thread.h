#pragma once
// Compilations walk syntax trees recursively, as deep as the grammar lets a program nest, so they run on a
// helper thread with a stack of their own size rather than on whatever thread calls (a Python thread's
// stack may be small). A call already on such a thread runs inline. The work's small records come from the
// compile arena.

#include <cstddef>
#include <functional>

#include "threading/stack_thread.h"
#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"

namespace oxmira {

inline constexpr std::size_t kCompileStackBytes = std::size_t{64} << 20;

inline void runOnCompileThread(const std::function<void()>& work) {
  runWithStack(kCompileStackBytes, "compile", [&work] {
    const CompileArena::Scope arena;
    work();
  });
}

}  // namespace oxmira
