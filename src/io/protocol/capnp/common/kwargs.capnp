@0x83191d573a150c4c;
# Named arguments of a subscription.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("oxmira_capnp");

using import "value.capnp".Value;

struct Kwargs @0x8f25ce07a664cee0 {
  struct Entry @0xa2644e6fd3dc2553 {
    key @0 :Text;
    value @1 :Value = (none = ());
  }
  entries @0 :List(Entry);
}
