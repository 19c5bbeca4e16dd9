// Python arguments into the values the session takes: the tests that classify a
// value without raising, node values of five kinds, path/value item lists,
// numpy vectors and the keyword flags of node listings.
//
// Called on a Python thread holding the interpreter lock. Value errors of this
// layer are QZException (0x8000); argument-shape errors Python's TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/vector_element_type.h"

namespace vorlix {

class ApiSession;

// An object whose attribute "ndim" is a nonzero integer; a "ndim" that is no
// integer raises the binding layer's cast error.
bool isArray(const pybind11::handle& value);

// The tests of a value's kind: nothing for an array or for an object of another kind.
std::optional<double> optionalDouble(const pybind11::handle& value);
std::optional<std::complex<double>> optionalComplex(const pybind11::handle& value);
// The UTF-8 form of a str (nothing for a str without one).
std::optional<std::string> optionalText(const pybind11::handle& value);
// A path: a str as UTF-8, a bytes object as it is.
std::optional<std::string> pathOrArrayArgument(const pybind11::handle& value);

// The vector argument of the session's vector setters. `data` is borrowed from
// the Python object unless `copy` owns it.
struct VectorArgument {
  const void* data = nullptr;
  QZVectorElementType_enum elementType = QZ_VECTOR_ELEMENT_TYPE_UINT8;
  uint64_t count = 0;
  std::shared_ptr<std::vector<uint8_t>> copy;

  // Makes `data` point into a private copy, so the vector outlives the lock.
  void takeCopy();
};

// A one-dimensional, C-contiguous, aligned numpy array of 1-, 2-, 4- or 8-byte
// integers (signed or not), float32, float64, complex64 or complex128; a bytes
// object (uint8); a str (asciiz over its UTF-8 form). Throws QZException
// "Illegal numpy array type", "Illegal number of dimensions in array (ndim != 1)",
// "Numpy array must be contiguous in memory" or "Illegal type"; an object without
// a length raises TypeError.
VectorArgument numpyArrayToVector(const pybind11::handle& value);

// One node value of a write, classified in the order integer (numbers.Integral),
// double, complex, text, vector.
using NodeValue = std::variant<int64_t, double, std::complex<double>, std::string, VectorArgument>;
NodeValue classifyValue(const pybind11::handle& value);
// The same without the last step: nothing for a value that is none of the four
// scalar kinds (a vector, or nothing that can be written).
std::optional<NodeValue> classifyScalarValue(const pybind11::handle& value);

// One converted path/value pair of an item list; owns all its data.
struct SetItem {
  std::string path;
  NodeValue value;
};

// The (path, value) pairs of an item list, read by index: every pair must be a
// sequence of two (QZException otherwise, TypeError for a non-iterable), the path
// a str or a list of texts, which are joined.
std::vector<std::pair<std::string, pybind11::object>> itemPairs(const pybind11::handle& items);

// Converts an item list (a sequence of (path, value) pairs, a path being a str
// or a list of texts joined); vectors are copied, texts cut at their first NUL.
// Nothing is written.
std::vector<SetItem> convertItems(const pybind11::handle& items);
std::vector<SetItem> convertPairs(std::vector<std::pair<std::string, pybind11::object>> pairs);

// A str or bytes value as text; anything else raises the binding layer's cast error.
std::string textArgument(const pybind11::handle& value);

// Refuses, with QZException, every item that the session would refuse before
// sending: a path that is no node path, a vector to a wildcard path.
void checkItemPaths(const std::vector<SetItem>& items);

// Raises ValueError when a path names a node that resets a device (its tail
// after the device level is /SYSTEM/SHUTDOWN, /RAW/SYSTEM/RESTART or
// /FEATURES/CODE in any letter case, or a wildcard matches such a node).
void refuseResetNodes(const std::vector<std::string>& paths);

// Writes the items one by one with the plain or the transactional setters;
// runs without the interpreter lock, holding the session for the whole call.
void writeItems(const std::shared_ptr<ApiSession>& session, const std::vector<SetItem>& items, bool transactional);

// The flag word after the keyword flags of a node listing or get ("all",
// "recursive", ...); keywords whose bit lies outside `allowedMask` raise
// TypeError "got an unexpected flag '<key>'".
uint32_t parseListFlagKeywords(uint32_t flags, const pybind11::dict& keywords, uint32_t allowedMask);

// The flag word of a node listing: the one optional positional flag word
// (default: absolute paths for listNodes, none for listNodesJSON; a second one
// raises TypeError `tooMany`), then the keyword flags, of which listNodesJSON
// refuses recursive, absolute and leavesonly (it enforces them itself).
enum class ListingKind { nodes, json };
uint32_t listingFlags(ListingKind kind, const pybind11::args& args, const pybind11::kwargs& kwargs,
                      const char* tooMany);

// A severity number of the diagnostic log; values above fatal (6) mean fatal.
int logSeverityOf(uint64_t severity);

// Truth value of a keyword value: True, False, None (false) or an object with a
// truth value of the number protocol; nothing for an array or any other object.
std::optional<bool> keywordTruth(const pybind11::handle& value);

}  // namespace vorlix
