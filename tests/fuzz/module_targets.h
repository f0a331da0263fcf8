#pragma once
// The fuzz targets of what measurement modules take from outside: a server's node listing, its streamed and
// read values as the sweeper, the quantum analyzer, the PID advisor's tuner, the multi-device sync and the
// settings loader read them, and the text of a user's save-file template.
//
// The modules that read through a session meet a scripted data server (`ScriptedServer` in
// module_targets.cpp): every value it answers and every event it streams comes from the input, and once the
// input is used up every call fails as on a lost connection, so that whatever waits on the server ends.

#include <cstddef>
#include <cstdint>

namespace oxmira::fuzz {

// Runs of events of one polled node into the general sweeper's statistics of its value type: the value type,
// the settled timestamp and the samples a point needs come from the input.
void sweeperEvents(const uint8_t* data, size_t size);
// The quantum analyzer module over the scripted server: result vectors (vector data and result logger
// vectors) polled, transformed into its history and read back.
void qaResults(const uint8_t* data, size_t size);
// The PID advisor's tuner over the scripted server: trial gains written, the error stream's rate read and the
// stream averaged.
void advisorStreams(const uint8_t* data, size_t size);
// The multi-device sync module over the scripted server: the group's lock, STATUS and DEVICES, and the
// devices' types, revisions, ready bits and delays as the server answers them.
void mdsStatus(const uint8_t* data, size_t size);
// A settings entry written to a device of the scripted server: its listing of setting nodes (JSON), its type
// and options, and the file's values converted for the writes.
void settingsWrites(const uint8_t* data, size_t size);
// The JSON node listing of a server into the settings type map, then the write order.
void settingsListing(const uint8_t* data, size_t size);
// A save-file template as a user may have edited it, split into header and row and filled with the ZView and
// SXM writers' placeholders.
void saveTemplate(const uint8_t* data, size_t size);

}  // namespace oxmira::fuzz
