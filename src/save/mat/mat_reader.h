// Reading MAT-file Level 5 data elements back into the element model.
//
// A caller positions a stream at the start of an element (past the 128-byte file
// header for the first one) and calls readElement once per top-level element. The
// input is treated as untrusted: every size read from it is checked against the
// bytes its enclosing element (and, for a seekable stream, the file) still holds
// before anything is allocated or copied, inflating compressed elements has a byte
// budget, nesting has a depth limit, and data that end early raise QZException.
// One stream must be read by one thread at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "save/mat/mat_element.h"

namespace vorlix {

// Bounds of one readElement call.
struct MATReadLimits {
  // Bytes that the compressed elements met by one call may inflate to, in all.
  uint64_t maxInflatedBytes = uint64_t{1} << 30;
  // Elements nested deeper than this (matrices inside matrices, compressed elements
  // counted as a level) are refused.
  uint32_t maxDepth = 256;
};

// Reads one element (tag and contents). Returns an empty pointer for a data element
// in the small form; a matrix element of 0 bytes (an empty array of another writer)
// gives the empty placeholder. Throws QZException for corrupt, unsupported or
// truncated data and for data beyond the limits (and "Not enough memory to read
// the MAT element." when the process cannot hold data within them); QZAPIException
// from inflating.
std::shared_ptr<MATBase> readElement(std::istream& stream, const MATReadLimits& limits = {});

// The empty element of an array class. Throws QZException "Not yet implemented."
// for object, sparse and unknown classes.
std::shared_ptr<MATBase> createElement(const MATFlags& flags);
// The bare numeric element of a data type, holding the tag. Throws QZException
// "Not yet implemented." for a type that is not numeric.
std::shared_ptr<MATBase> createElement(const MATTag& tag);

// Inflates zlib data into `output` (passed empty). Throws QZAPIException
// "InflateInit failed while decompressing.", "Error during zlib decompression: ("
// code ") " message, or QZException when the output would exceed `limit` bytes.
void decompressVector(const std::vector<char>& input, std::vector<char>& output,
                      uint64_t limit = MATReadLimits{}.maxInflatedBytes);

}  // namespace vorlix
