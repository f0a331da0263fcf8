#pragma once
// What each demodulator of a lock-in sweep will see at each grid point, predicted before the sweep sets
// anything: the oscillator frequency decides the automatic filter and the sinc filter, the demodulation
// frequency how close neighbouring points lie, and so how wide a filter may be without mixing them.

#include <cstddef>
#include <string>
#include <vector>

#include "device/types/fwd.h"
#include "modules/sweeper/sweep_grids.h"

namespace oxmira {

class ClientSession;
class DeviceSerial;
class NodePath;

namespace detail {

struct DemodulatorFrequencies {
  // Hz, of the oscillator the demodulator uses
  double oscillatorFrequency;
  // Hz: oscillator frequency times harmonic plus center frequency, the input frequency measured
  double demodulationFrequency;
  // Hz, of the demodulator's input; 0 in baseband
  double centerFrequency;
};

// "/<device>/demods/<index>/<leaf>", the device in lower case.
NodePath makeDemodNodePath(const DeviceSerial& device, size_t index, const std::string& leaf);

// One element per grid point. Reads the demodulator's harmonic, oscillator and input and the oscillator's
// frequency (on the KVTEN model also the input's RF path and center frequency), then follows the settings of
// the sequence point by point. A recognised setting of the wrong value kind raises std::bad_variant_access.
std::vector<DemodulatorFrequencies> getDemodulatorFrequencies(const DeviceSerial& device, size_t index,
                                                              const GridSequence& sequence,
                                                              const DeviceType& type, ClientSession& session);

// Per grid point the largest noise-equivalent bandwidth, Hz, that keeps clear of the other points'
// demodulation frequencies: neighbours share the narrowest gaps first, each side getting at least half. The
// largest finite double where nothing limits a point; a point of NaN frequency neither limits nor is limited.
std::vector<double> getMaxNonOverlappingBandwidths(const std::vector<DemodulatorFrequencies>& frequencies);

}  // namespace detail
}  // namespace oxmira
