@0xf36677f246c8bcb0;
# The hello that a server sends first on every connection, as fixed-length JSON text decoded into
# this structure. The client only reads it.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("oxmira_capnp");

struct HelloMsg @0xd62994dbff882318 {
  # Bytes of a hello on the stream.
  const fixedLength @0x9e6be575b808b8a5 :UInt16 = 256;

  enum Kind @0x8dc0ce66c2de04e2 {
    unknown @0;
    orchestrator @1;
    drn @2;
    client @3;
  }

  enum Protocol @0xe737d5f7b51820cf {
    unknown @0;
    capnp @1;
    http @2;
  }

  kind @0 :Kind;
  # Stored XOR 1: a hello without a protocol means capnp.
  protocol @1 :Protocol = capnp;
  # The session schema version of the sender.
  schema @2 :Text;
  # The sender's product version text.
  k7Ver @3 :Text;
}
