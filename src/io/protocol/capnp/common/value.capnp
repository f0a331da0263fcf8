@0xf6768aad39a5cac4;
# Node values as they travel between the client and a data-server kernel.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("oxmira_capnp");

using import "complex.capnp".Complex;
using import "error.capnp".Error;
using Kvt = import "kvt_vectors.capnp";

# No value at all: the `none` kind of Value and the empty result of several methods.
struct VoidStruct @0xdf7fe8e981437816 {
}

# A vector as raw little-endian elements of one VXVectorElementType_enum type.
struct VectorData @0x994c65b80df38978 {
  # API value type of the vector (67 for vector data); 0 in vectors the client sends.
  valueType @0 :UInt16;
  # Element type, 0 to 8.
  vectorElementType @1 :UInt8;
  # The extra-header word of the device's vector header; 0 in vectors the client sends.
  extraHeaderInfo @2 :UInt32;
  data @3 :Data;
}

# The same for vectors beyond the largest Data blob (2^29 - 1 bytes): the segments joined in order.
struct LargeVectorData @0xd948f7b09959b00a {
  valueType @0 :UInt16;
  vectorElementType @1 :UInt8;
  extraHeaderInfo @2 :UInt32;
  dataSegments @3 :List(Data);
}

struct CntSample @0xe9370bd8287d6065 {
  timestamp @0 :UInt64;
  counter @1 :Int32;
  trigger @2 :UInt32;
}

struct TriggerSample @0xdeb72097c27d0d95 {
  timestamp @0 :UInt64;
  sampleTick @1 :UInt64;
  trigger @2 :UInt32;
  missedTriggers @3 :UInt32;
  awgTrigger @4 :UInt32;
  dio @5 :UInt32;
  sequenceIndex @6 :UInt32;
}

# A node value of one of nineteen kinds; the union's discriminant equals each member's ordinal.
struct Value @0xb1838b4771be75ac {
  union {
    int64 @0 :Int64;
    double @1 :Float64;
    complex @2 :Complex;
    string @3 :Text;
    vectorData @4 :VectorData;
    cntSample @5 :CntSample;
    triggerSample @6 :TriggerSample;
    none @7 :VoidStruct;
    streamingError @8 :Error;
    kvtDemodData @9 :Kvt.KvtDemodulatorVectorData;
    kvtResultLoggerData @10 :Kvt.KvtResultLoggerVectorData;
    vectorCntSamples @11 :List(CntSample);
    vectorTriggerSamples @12 :List(TriggerSample);
    largeVectorData @13 :LargeVectorData;
    bool @14 :Bool;
    kvtScopeData @15 :Kvt.KvtScopeVectorData;
    kvtGeneratorWaveformData @16 :Kvt.KvtGeneratorWaveformVectorData;
    kvtPidData @17 :Kvt.KvtPidVectorData;
    kvtBoxcarData @18 :Kvt.KvtBoxcarVectorData;
  }
}

# A value with the node path and timestamp it belongs to.
struct AnnotatedValue @0xf408ee376e837cdc {
  struct Metadata @0xad53d8ca57af3018 {
    timestamp @0 :UInt64;
    path @1 :Text;
  }
  metadata @0 :Metadata;
  value @1 :Value;
}
