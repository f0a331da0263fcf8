#pragma once
// The fuzz targets of the sequencer compiler's waveform files and of the folder of parsed files: the bytes as
// a waveform text file of each layout, as an entry file of the cache looked up, and as the cache's index read
// when a cache is made. Each ends in the reader's own message or a miss.

#include <cstddef>
#include <cstdint>

namespace oxmira::fuzz {

// The bytes as a plain file, behind a time/value header and behind a time-column header, read for a device
// kind of 16-bit and one of 18-bit sample words; then as a ".bin" file of raw 16-bit words loaded by the
// compiler and played.
void tarvWaveFile(const uint8_t* data, size_t size);
// The bytes as the entry file the cache's index names, looked up.
void tarvCacheEntry(const uint8_t* data, size_t size);
// The bytes as the cache's index, read by a new cache, whose entries are then looked up.
void tarvCacheIndex(const uint8_t* data, size_t size);

}  // namespace oxmira::fuzz
