@0x8f67a473d006cc32;
# The receiving side of a subscription: the client serves a StreamingHandle per subscribed node and
# the kernel streams batches of values into it.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("oxmira_capnp");

using import "../common/value.capnp".AnnotatedValue;
using import "../common/kwargs.capnp".Kwargs;

interface StreamingHandle @0xf51e28a7f5b41574 {
  # A batch of values of one subscription, each with its own path. Flow-controlled by the RPC system.
  sendValues @0 (values :List(AnnotatedValue)) -> stream;
}

struct Subscription @0xedac21a53de1b1d4 {
  path @0 :Text;
  streamingHandle @1 :StreamingHandle;
  # The 16-byte identifier of the subscription group.
  subscriberId @2 :Data;
  kwargs @3 :Kwargs;
}
