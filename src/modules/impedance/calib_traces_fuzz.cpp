// Fuzzes the ".cal" reader with arbitrary file contents. Whatever it reads, both
// writers must take it: the JSON text written must parse as strict JSON and read
// back into as many traces, with an image of the same size.
#include <boost/json/parse.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/qz_exception.h"
#include "modules/impedance/calib_traces.h"

namespace {

constexpr const char* kDevice = "dev3001";

// Reads the text; the failures the reader documents end the read, anything else
// is a finding.
void read(vorlix::CalibTraces& data, const std::vector<uint8_t>& text) {
  try {
    data.parseCalibTraceJSON(text, kDevice);
  } catch (const vorlix::QZException&) {
  } catch (const boost::property_tree::ptree_bad_data&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace vorlix;
  CalibTraces data;
  read(data, std::vector<uint8_t>(bytes, bytes + size));

  std::vector<uint8_t> text;
  std::vector<uint8_t> image;
  data.writeCalibTraceJSON(text);
  data.writeCalibTraceBinary(image);

  boost::system::error_code error;
  boost::json::parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), error);
  if (error) __builtin_trap();

  CalibTraces again;
  try {
    again.parseCalibTraceJSON(text, kDevice);
  } catch (const QZException&) {
    // Only internal data of an empty or other device is refused again.
    if (data.MODE != QZ_IMPEDANCE_CALIB_MODE_INTERNAL) __builtin_trap();
    return 0;
  }
  if (again.traces.size() != data.traces.size()) __builtin_trap();
  std::vector<uint8_t> imageAgain;
  again.writeCalibTraceBinary(imageAgain);
  if (imageAgain.size() != image.size()) __builtin_trap();
  return 0;
}
