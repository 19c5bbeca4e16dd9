// The record in which a compile hands its ELF image and result text to a C
// caller. The record and both buffers come from the C heap (malloc) and are
// freed only by the library: by the next compile into the record, which
// replaces them, and by qzAPIDeallocateCompileResult.
//
// A record serves one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorlix.h"

namespace vorlix::capi {

// Replaces the record's image and text by copies of the given ones (the text
// with its terminating zero), freeing the old buffers. Throws std::bad_alloc,
// leaving the record as it was.
void storeCompileOutput(QZCompileResult& record, const std::vector<uint8_t>& image, const std::string& text);

// The outcome of a failed compile: no image, and as text the JSON object whose
// only member "messages" is "Error: " followed by the error text. Throws
// std::bad_alloc, leaving the record as it was.
void storeCompileFailure(QZCompileResult& record, const std::string& error);

}  // namespace vorlix::capi
