@0xddf64c74a86f5b74;
# A complex number as two doubles.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("oxmira_capnp");

struct Complex @0xaaf1afaf97b4b157 {
  real @0 :Float64;
  imag @1 :Float64;
}
