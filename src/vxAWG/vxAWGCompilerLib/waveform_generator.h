#pragma once
// The waveform-generating functions of one compilation (sine, gauss, add, scale, ...), evaluated at
// compile time into waveforms of the front-end wave table.

namespace oxmira {

class WaveformGenerator {};

}  // namespace oxmira
