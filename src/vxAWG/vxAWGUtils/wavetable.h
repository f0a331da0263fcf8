#pragma once
// The wave tables of a compilation. The front-end table holds the named waveforms a program declares and
// generates while its syntax tree is evaluated.

namespace oxmira {

class WavetableFront {};

}  // namespace oxmira
