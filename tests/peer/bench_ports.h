#pragma once
// Baselines that benchmarks measure beside the client in the same run (`--bench`):
//   echo        raw TCP, every read written back (ping-pong)
//   blast       raw TCP, zeros as fast as the socket takes them until the client closes (byte rate)
//   sink        reads an 8-byte little-endian length and that many bytes, answers one byte (bulk send)
//   capnp-echo  a Cap'n Proto bootstrap that answers any call with its own parameters, no schema
//   paced       reads an 8-byte little-endian byte rate, then sends zeros at that rate until the client
//   closes
//               (the raw baseline of a stream that offers a known byte rate)
//   acks        reads binary-message frames (12-byte header, the length at offset 4, the reference at offset
//   8)
//               and drops them, answering each with a 12-byte acknowledgement (type 32) under its reference;
//               the acknowledgements of one read leave in one write (the raw baseline of a vector set)

#include <memory>
#include <string>

#include <kj/async-io.h>

namespace oxmira::testpeer {

class BenchPorts {
 public:
  explicit BenchPorts(kj::AsyncIoContext& io);
  ~BenchPorts();

  // Opens the six listeners on 127.0.0.1; resolves to "echo=P blast=P sink=P capnp-echo=P paced=P acks=P".
  kj::Promise<std::string> open();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxmira::testpeer
