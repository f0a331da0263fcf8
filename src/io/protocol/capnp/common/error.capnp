@0xd0e586c115a496dd;
# A failure reported by a data-server kernel in place of a value.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("oxmira_capnp");

# The coarse class of a failure; numbered like the system's own error kinds.
enum ErrorKind @0xb7e671e24a9802bd {
  ok @0;
  cancelled @1;
  unknown @2;
  notFound @3;
  overwhelmed @4;
  badRequest @5;
  unimplemented @6;
  internal @7;
  unavailable @8;
  timeout @9;
}

struct Error @0xc4e34e4c517d11d9 {
  # Numeric error code; 0x4003 means a path that matches no node.
  code @0 :UInt32;
  # Human-readable text of the failure.
  message @1 :Text;
  # Name of the error category the code belongs to.
  category @2 :Text;
  # An Error that never wrote its kind reads as `unknown`, never as `ok`.
  kind @3 :ErrorKind = unknown;
  # Where on the server the failure arose.
  source @4 :Text;
}
