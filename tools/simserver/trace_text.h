// The texts that the server's trace prints for the values of requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlix::simserver {

// The value that a request frame writes, for the trace line "request TYPE PATH VALUE";
// empty for a request that writes nothing. Integers in decimal; doubles as the
// shortest text that reads back the same (integral ones without exponent up to
// 1e15); complex values as "(1.5-2j)"; texts with control characters and bytes above
// 0x7E escaped ("\n", "\xC2"); a vector block as "double[1024]@0/3000" (element type,
// elements in the block, offset of the block and elements of the whole vector); "?" for
// a malformed block.
std::string requestValueText(uint16_t type, const uint8_t* block, size_t size);

// A double as the trace prints it.
std::string traceNumber(double value);

}  // namespace vorlix::simserver
