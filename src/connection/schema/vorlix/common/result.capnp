@0xf7e8e31fdca4abd5;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vorlix_capnp");

# The answer of a request: the value asked for, or what went wrong.
struct Result(Type, Error) {
  union {
    ok @0 :Type;
    err @1 :Error;
  }
}
