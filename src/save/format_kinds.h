// Which kinds of node data the files of each save format hold: what a module's
// save leaves out of a format, and which formats it names when a format holds
// none of the results. MAT and CSV files hold every core node type; ZView files
// impedance samples and sweeper waves; SXM files impedance and demodulator
// samples, double values and scope waves on a grid; HDF5 files the types that
// have columns there (samples, values, scope and sweeper waves). The Dorvan
// vector types are in no file. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vorlix {

class QzNode;

// Whether the code is one of a format with a writer (MAT to HDF5).
bool isSaveFormat(int32_t format) noexcept;
// "MAT", "CSV", "ZView", "SXM", "HDF5"; any other code in decimal.
std::string formatName(int32_t format);
// Whether some chunk of the node holds samples that a file of the format holds;
// false for every code without a writer.
bool formatStores(int32_t format, const QzNode& node);

}  // namespace vorlix
