// The 128-byte header of a MAT-file Level 5 file, and walking a whole file.
// Any thread; no state.
#pragma once

#include <iosfwd>
#include <memory>
#include <vector>

#include "save/mat/mat_reader.h"

namespace vorlix {

// The header text of every file written: 38 characters, no date or platform.
inline constexpr char kMATHeaderText[] = "MATLAB 5.0 MAT-file, Created by qzHTTP";
inline constexpr int kMATHeaderBytes = 128;

// Writes the header: the text padded with spaces to 116 bytes, 8 spaces (no
// subsystem data), version 0x0100 and the endian indicator "IM".
void writeMATHeader(std::ostream& stream);

// Reads the header and then every top-level element up to the end of the stream
// (small-form elements give no entry); the limits hold for the file as a whole. Throws QZException for a
// stream that is not a little-endian Level 5 file and everything readElement throws.
std::vector<std::shared_ptr<MATBase>> readMATFile(std::istream& stream, const MATReadLimits& limits = {});

}  // namespace vorlix
