// The ".waveforms" index of the ELF image, written with Boost.PropertyTree's JSON
// writer (kept in a file of its own: the writer's headers are heavy).
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

#include "compiler/builtins/wavetable.h"

namespace vorlix::compiler {

std::string Wavetable::getJsonIndex(SampleFormat /*format*/) const {
  boost::property_tree::ptree entries;
  forEachWaveform(
      [&entries](const WaveformPtr& waveform) {
        if (waveform->used && waveform->length != 0) {
          entries.push_back({"", waveform->toIndexEntry()});
        }
      },
      WaveformOrder::index);
  boost::property_tree::ptree root;
  root.add_child("waveforms", entries);
  std::ostringstream text;
  boost::property_tree::write_json(text, root, false);
  return text.str();
}

}  // namespace vorlix::compiler
