// The record in which a compile hands its ELF image and result text to a C
// caller. The record and both buffers come from the C heap (malloc) and are
// freed only by the library: by the next compile into the record, which
// replaces them, and by qzAPIDeallocateCompileResult.
//
// A record serves one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "vorlix.h"

namespace vorlix::capi {

// The largest image the record can report: elfSize has 32 bits.
inline constexpr uint64_t kMaxCompileImageSize = std::numeric_limits<uint32_t>::max();

// Replaces the record's image and text by copies of the given ones (the text
// with its terminating zero), freeing the old buffers. Throws QZException "ELF
// file too big for device memory." for an image above maxImageSize and
// std::bad_alloc, leaving the record as it was.
void storeCompileOutput(QZCompileResult& record, std::string_view image, const std::string& text,
                        uint64_t maxImageSize = kMaxCompileImageSize);

// The outcome of a failed compile: no image, and as text the JSON object whose
// only member "messages" is "Error: " followed by the error text. Throws
// std::bad_alloc, leaving the record as it was.
void storeCompileFailure(QZCompileResult& record, const std::string& error);

// Runs compile (giving image and result text) under the exception barrier and
// stores its output in the record, or on failure the failure JSON. Returns the
// barrier's code.
::QZResult_enum compileIntoRecord(QZCompileResult& record,
                                const std::function<std::pair<std::string, std::string>()>& compile,
                                uint64_t maxImageSize = kMaxCompileImageSize) noexcept;

}  // namespace vorlix::capi
