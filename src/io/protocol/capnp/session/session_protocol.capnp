@0xec1b84bd0c5d8c9c;
# The session with one data-server kernel. Interface ids and method ordinals travel in every call.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("oxmira_capnp");

using import "../common/value.capnp".Value;
using import "../common/value.capnp".AnnotatedValue;
using import "../common/value.capnp".VoidStruct;
using import "../common/error.capnp".Error;
using import "../common/result.capnp".Result;
using import "../streaming/streaming.capnp".Subscription;

# When a set returns; numbered like the system's set-value modes. Clients send asap and deviceAck only.
enum ReturnFromSetWhen @0xdd2da53aac55edf9 {
  asap @0;
  deviceAck @1;
  unusedAsync @2;
  unusedTransactional @3;
}

# How the server resolves a path expression.
enum LookupMode @0xda5049b5e072f425 {
  directLookup @0;
  withExpansion @1;
}

# `client` fields carry the connection's 16-byte identifier, `subscriberId` that of a subscription group.
interface Session @0xb9d445582da4a55c {
  # The schema version this side implements; the handshake refuses another major number.
  const capabilityVersion @0xb750ae1c962f02d0 :Text = "1.17.0";

  getSessionVersion @7 () -> (version :Text);
  listNodes @0 (pathExpression :Text, flags :UInt32, subscriberId :Data) -> (paths :List(Text));
  getValue @10 (pathExpression :Text, lookupMode :LookupMode = directLookup, flags :UInt32 = 0,
                client :Data = "") -> (result :List(Result(AnnotatedValue, Error)));
  setValue @9 (pathExpression :Text, value :Value, lookupMode :LookupMode = directLookup,
               completeWhen :ReturnFromSetWhen = deviceAck, client :Data = "")
      -> (result :List(Result(AnnotatedValue, Error)));
  cancel @11 (client :Data) -> VoidStruct;
  subscribe @3 (subscription :Subscription) -> (result :Result(VoidStruct, Error));
  unsubscribe @6 (subscriberId :Data, paths :List(Text)) -> VoidStruct;
  disconnectDevice @4 () -> VoidStruct;
  listNodesJson @5 (pathExpression :Text, flags :UInt32, subscriberId :Data) -> (nodeProps :Text);
  deprecatedSetValue @2 (path :Text, value :Value, completeWhen :ReturnFromSetWhen = deviceAck)
      -> (result :Result(VoidStruct, Error));
  deprecatedSetValue2 @8 (path :Text, value :Value, completeWhen :ReturnFromSetWhen = deviceAck,
                          client :Data = "") -> (result :Result(AnnotatedValue, Error));
  deprecatedGetValues @1 (paths :List(Text), client :Data = "")
      -> (result :List(Result(AnnotatedValue, Error)));
}
