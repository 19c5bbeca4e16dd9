@0xb6c21289d5437347;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vorlix_capnp");

using import "/vorlix/common/result.capnp".Result;

# The ok member of results that carry nothing.
struct Void {}

# An error reported by the data server.
struct Error {
  code @0 :UInt32;     # a QZResult_enum code
  message @1 :Text;
}

struct VectorData {
  valueType @0 :UInt16;          # QZValueType_enum of the value
  vectorElementType @1 :UInt8;   # QZVectorElementType_enum of the elements
  extraHeaderInfo @2 :UInt32;
  data @3 :Data;
}

struct Value {
  union {
    string @0 :Text;
    double @1 :Float64;
    int64 @2 :Int64;
    vectorData @3 :VectorData;
  }
}

enum Mode {
  normal @0;
  sync @1;
  async @2;
  transactional @3;
}

struct AnnotatedValue {
  struct Metadata {
    timestamp @0 :UInt64;   # device clock ticks
    path @1 :Text;
  }

  metadata @0 :Metadata;
  value @1 :Value;
}

# Implemented by the client: the server pushes the values of one subscribed path here.
interface StreamingHandle {
  sendValues @0 (values :List(AnnotatedValue)) -> stream;
}

struct Subscription {
  path @0 :Text;
  streamingHandle @1 :StreamingHandle;
  subscriberId @2 :Text;
}

interface Session {
  getValue @0 (path :Text) -> (result :Result(AnnotatedValue, Error));
  setValue @1 (path :Text, value :Value, mode :Mode = normal) -> (result :Result(Void, Error));
  listNodes @2 (pathExpression :Text, flags :UInt32) -> (result :Result(List(Text), Error));
  subscribe @4 (subscription :Subscription) -> (result :Result(Void, Error));
  obsoleteSetVectorFull @3 (path :Text, data :Data, vectorElementType :UInt8)
      -> (result :Result(Void, Error));
}
