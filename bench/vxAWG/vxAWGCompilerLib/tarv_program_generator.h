#pragma once
// Tarv programs the compiler's benchmarks share: ten-line blocks with var arithmetic, branches on vars,
// run-time and short unrolled loops, inlined calls and waveform arithmetic, and no plays.

#include <string>

namespace oxmira::bench {

// `blocks` ten-line blocks, each with a function of its own that the block calls and three loops.
inline std::string evaluatedTarvLines(int blocks) {
  std::string text;
  for (int block = 0; block < blocks; ++block) {
    const std::string n = std::to_string(block);
    text += "var f" + n + "(var x, const k) {\n";
    text += "  return (x << 2) + k * 3 - x;\n";
    text += "}\n";
    text += "const c" + n + " = 0x1F + " + n + " * 2.5e-3;\n";
    text += "var r" + n + " = f" + n + "(c" + n + ", 4);\n";
    text += "if (r" + n + " > 3) { r" + n + " = r" + n + " - 1; } else { r" + n + " += 2; }\n";
    text += "var s" + n + " = r" + n + " & 255 | (r" + n + " << 1) * 5; while (s" + n + " > 4) { s" + n +
            " = s" + n + " - 2; }\n";
    text += "for (cvar i = 0; i < 3; i = i + 1) { r" + n + " = r" + n + " + i; } repeat (2) { r" + n +
            " += 1; }\n";
    text += "wave w" + n + " = rect(64, 0.25) + 0.25 * rect(64, 0.5);\n";
    text += "wave v" + n + " = w" + n + " * 0.5 - w" + n + ";\n";
  }
  return text;
}

}  // namespace oxmira::bench
