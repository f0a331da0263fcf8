@0xe4067de11f9d0432;
# Either a result or an error. An unwritten Result reads as `ok` with a null pointer.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("oxmira_capnp");

struct Result @0xbab0f33e1934323d (Type, Error) {
  union {
    ok @0 :Type;
    err @1 :Error;
  }
}
