#pragma once
// The fuzz targets of what a data server sends a session: the binary-message stream cut into reads, Cap'n
// Proto values through event assembly, the 256-byte hello (its text, and its read from a stream) and the
// binary-message hello line; and what the seed recorder (record_fuzz_seeds.cpp) shares with the binary-message
// target.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace oxmira {
class BinmsgConnection;
class VxEventAllocator;
class VxEventHolder;
}  // namespace oxmira

namespace oxmira::fuzz {

// The stream a binary-message server sends after its binary hello, through a connection's frame reader,
// reply decoders and scope-shot reassembly, and the events it yields into nodes. The input: one byte that
// chooses the API level (`kBinmsgApiLevels`), then steps of one byte that chooses a request
// (`binmsgRequests()`), a 16-bit little-endian count and that many bytes of the stream, which reach the
// connection's socket as one read before the request is made.
void binmsgStream(const uint8_t* data, size_t size);
// One Cap'n Proto message holding a value, or several holding a run of values of one path, through event
// assembly at every API level and into nodes.
void capnpValues(const uint8_t* data, size_t size);
// What a kernel's Cap'n Proto port sends a client: the byte stream cut into reads (the first byte gives the
// largest read), through the RPC client's frame reader into messages, with the session's reader options.
void rpcFrames(const uint8_t* data, size_t size);
// The first 256 bytes of a newer server's connection (padded with zeros): the hello and its checks.
void helloText(const uint8_t* data, size_t size);
// A newer server's connection through the client's read of its hello (the handshake before Cap'n Proto): the
// stream cut into reads, ended early or left open, and the checks of the hello it read. The input: one byte that
// gives the largest read less one, one byte of flags (1: the stream stays open after the bytes, else it ends; 2:
// a kernel is expected, else an orchestrator; 4: a version mismatch raises; 8: the handshake that checks
// nothing), then the server's bytes.
void capnpHelloStream(const uint8_t* data, size_t size);
// What a binary-message server sends first, through a connect's hello-line reader: its early end of a start
// that cannot be a hello, its bounds of time and length, the line's parse and the version checks. The input:
// one byte of flags (1: the server ends its stream after the bytes; 2: it sends them one byte per write; bits
// 2 to 4: the API level, `kBinmsgApiLevels`; 0x20: a version mismatch raises), then the server's bytes.
void helloLine(const uint8_t* data, size_t size);

inline constexpr uint32_t kBinmsgApiLevels[] = {0, 1, 4, 5, 6};

// Takes each event a request yields, one at a time (a polled record holds 4 MiB).
using EventSink = std::function<void(VxEventHolder&& event)>;

// A request of the binary-message target: made on the connection, the events it yields (polled, or made
// from a get's reply) handed to `sink`.
struct BinmsgRequest {
  const char* name;
  void (*make)(BinmsgConnection& connection, VxEventAllocator& allocator, const EventSink& sink);
};
std::span<const BinmsgRequest> binmsgRequests();

// The most events one poll request takes; a connection that has more still gives them at the next poll.
inline constexpr size_t kEventsPerPoll = 64;

}  // namespace oxmira::fuzz
