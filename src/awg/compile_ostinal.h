// compileOstinal: compiles one sequencer program outside the AWG module, for the
// Python and C compile functions. Runs on the calling thread and keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vorlix {

// Compiles source for the device type (a type name, any case) with the option
// codes (separated by line feeds) and the AWG index. keywords is a JSON object
// with "sequencer", "samplerate", "filename" (or "output", its other name),
// "wavepath" and "waveforms". Returns the ELF image (padded to a multiple of 4
// bytes) and the JSON text {"messages":...,"maxelfsize":...}. Throws QZException
// 0x801F for bad or unknown keywords or an unsupported target, and QZException
// "Compilation failed: <messages>" when the compilation fails.
std::pair<std::string, std::string> compileOstinal(const std::string& source, const std::string& deviceType,
                                                   const std::string& options, uint64_t awgIndex,
                                                   const std::string& keywords);

}  // namespace vorlix
