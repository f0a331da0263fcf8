#pragma once
// The Tarv programs the compile benchmarks measure, for an AWG core of kind 256 (model DXREN): they fit the
// core's 32,768 instruction words. bench/python/bench_compile_tarv.py writes the same programs. Header-only.

#include <string>

namespace oxmira::testing {

constexpr int kSharedWaves = 8;

// `lines` lines (a multiple of ten): `kSharedWaves` waveform definitions in the first block's place, then
// ten-line blocks.
inline std::string kind256Program(int lines) {
  std::string text;
  for (int w = 0; w < kSharedWaves; ++w) {
    text += "wave s" + std::to_string(w) + " = gauss(128, 64, " + std::to_string(8 + w) + ") * 0.5;\n";
  }
  text += "var acc = 0;\nvar step = getUserReg(1);\n";
  for (int line = kSharedWaves + 2; line < 10; ++line) text += "// shared waveforms above\n";
  for (int block = 1; block < lines / 10; ++block) {
    const std::string n = std::to_string(block);
    const std::string wave = "s" + std::to_string(block % kSharedWaves);
    text += "// block " + n + "\n";
    text += "const a" + n + " = " + n + " * 0.5 + 3;\n";
    text += "cvar c" + n + " = a" + n + " * 2 - 1;\n";
    text += "for (cvar i = 0; i < 4; i++) { c" + n + " = c" + n + " + i; }\n";
    text += "if (c" + n + " > 10) { wait(4); } else { wait(8); }\n";
    text += "acc = acc + step;\n";
    text += "if (acc > " + n + ") { acc = acc - 2; }\n";
    text += "setUserReg(2, acc);\n";
    text += "playWave(" + wave + ");\n";
    text += "wait(" + std::to_string(16 + block % 7) + ");\n";
  }
  return text;
}

// `lines` lines (a multiple of ten, at most 104,850 so that the text stays within the 1 MiB a compilation
// takes): two declarations, then ten-line blocks of 4 to 9 characters a line.
inline std::string shortLinesProgram(int lines) {
  std::string text = "var r = 0;\ncvar k = 0;\n";
  for (int block = 0; block < lines / 10; ++block) {
    const std::string n = std::to_string(block % 97 + 2);
    text += "k=" + n + ";\nk=k*2+1;\nk-=3;\nif(k>9)\nk=k-9;\nr+=k;\nwait(k);\nk++;\nk=k*3;\n// " + n + "\n";
  }
  return text;
}

}  // namespace oxmira::testing
