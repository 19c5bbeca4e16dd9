#include "simserver/sim_node_tree.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace vorlix::simserver {

namespace {

SimNode real(double value, bool readOnly = false) {
  SimNode node;
  node.kind = NodeKind::real;
  node.real = value;
  node.readOnly = readOnly;
  return node;
}

SimNode integer(int64_t value, bool readOnly = false) {
  SimNode node;
  node.kind = NodeKind::integer;
  node.integer = value;
  node.readOnly = readOnly;
  return node;
}

SimNode text(std::string value, bool readOnly = true) {
  SimNode node;
  node.kind = NodeKind::bytes;
  node.bytes = std::move(value);
  node.readOnly = readOnly;
  return node;
}

// '*' matches any run of characters, '/' included.
bool globMatch(const char* pattern, const char* text) {
  while (*pattern) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (!*pattern) return true;
      for (; *text; ++text) {
        if (globMatch(pattern, text)) return true;
      }
      return false;
    }
    if (*pattern != *text) return false;
    ++pattern;
    ++text;
  }
  return *text == '\0';
}

const char* kindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::real: return "Double";
    case NodeKind::integer: return "Integer (64 bit)";
    case NodeKind::complex: return "Complex Double";
    case NodeKind::bytes: return "String";
    case NodeKind::demodSample: return "DemodSample";
    case NodeKind::auxinSample: return "AuxInSample";
    case NodeKind::dioSample: return "DIOSample";
    case NodeKind::vector: return "VectorData";
    case NodeKind::scopeWave: return "ScopeWave";
  }
  return "";
}

// A JSON string literal of the text.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string toLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

SimNodeTree::SimNodeTree(const std::vector<std::string>& devices, uint32_t revision, double clockbase, bool tamber)
    : clockbase_(clockbase) {
  add("/qz/about/revision", integer(revision, true));
  add("/qz/about/version", text("22.08"));
  add("/qz/about/copyright", text("vorlix simulated data server"));
  add("/qz/clockbase", real(clockbase, true));
  add("/qz/config/port", integer(8004, true));
  add("/qz/debug/level", integer(3));
  std::string connected;
  for (const auto& device : devices) {
    const std::string name = toLower(device);
    devices_.push_back(name);
    addDevice(name, tamber);
    connected += (connected.empty() ? "" : ",") + name;
  }
  add("/qz/devices/connected", text(connected));
}

void SimNodeTree::add(const std::string& path, SimNode node) { nodes_[path] = std::move(node); }

void SimNodeTree::addDevice(const std::string& device, bool tamber) {
  const std::string base = "/" + device;
  for (int d = 0; d < kDemodulators; ++d) {
    const std::string demod = base + "/demods/" + std::to_string(d);
    add(demod + "/adcselect", integer(0));
    add(demod + "/enable", integer(d == 0 ? 1 : 0));
    add(demod + "/frequency", real(100e3, true));
    add(demod + "/harmonic", integer(1));
    add(demod + "/oscselect", integer(d % kOscillators));
    add(demod + "/order", integer(4));
    add(demod + "/phaseshift", real(0));
    add(demod + "/rate", real(1674.107));
    add(demod + "/sinc", integer(0));
    add(demod + "/timeconstant", real(0.0081));
    add(demod + "/trigger", integer(0));
    SimNode sample;
    sample.kind = NodeKind::demodSample;
    sample.readOnly = true;
    add(demod + "/sample", sample);
    describe(demod + "/rate", "Output sample rate of the demodulator: how many samples per second it streams to "
             "the client. Keep it several times above the filter bandwidth so that the stream is free of aliasing.",
             "1/s");
    describe(demod + "/sample", "The demodulator's sample stream, one sample per period of its output rate.", "None");
  }
  {
    // One sample of the auxiliary inputs and of the digital I/O, read by gets.
    SimNode auxin;
    auxin.kind = NodeKind::auxinSample;
    auxin.readOnly = true;
    add(base + "/auxins/0/sample", auxin);
    SimNode dio;
    dio.kind = NodeKind::dioSample;
    dio.readOnly = true;
    add(base + "/dios/0/input", dio);
  }
  for (int o = 0; o < kOscillators; ++o) {
    add(base + "/oscs/" + std::to_string(o) + "/freq", real(100e3 * (o + 1)));
    describe(base + "/oscs/" + std::to_string(o) + "/freq", "Frequency of the oscillator.", "Hz");
  }
  for (int i = 0; i < kSignalInputs; ++i) {
    const std::string sigin = base + "/sigins/" + std::to_string(i);
    add(sigin + "/ac", integer(0));
    add(sigin + "/autorange", integer(0));
    add(sigin + "/diff", integer(0));
    add(sigin + "/imp50", integer(0));
    describe(sigin + "/imp50", "Input impedance of the signal input: high impedance or 50 Ohm.", "None",
             {{"0", "\"high\": High input impedance."}, {"1", "\"50_ohm\", \"low\": 50 Ohm input impedance."}});
    add(sigin + "/on", integer(1));
    add(sigin + "/range", real(1.0));
    add(sigin + "/scaling", real(1.0));
  }
  for (int i = 0; i < kSignalOutputs; ++i) {
    const std::string sigout = base + "/sigouts/" + std::to_string(i);
    add(sigout + "/add", integer(0));
    add(sigout + "/amplitudes/0", real(0.1));
    add(sigout + "/enables/0", integer(0));
    add(sigout + "/offset", real(0));
    add(sigout + "/on", integer(0));
    add(sigout + "/range", real(1.0));
  }
  SimNode program = integer(kProgramMemoryBytes, false);
  program.acceptsBytes = true;
  add(base + "/cpus/0/program", program);
  for (int w = 0; w < 2; ++w) {
    SimNode wave;
    wave.kind = NodeKind::vector;
    add(base + "/awgs/0/waveform/waves/" + std::to_string(w), wave);
  }
  {
    SimNode wave;
    wave.kind = NodeKind::scopeWave;
    wave.readOnly = true;
    add(base + "/scopes/0/wave", wave);
    add(base + "/scopes/0/enable", integer(1));
  }
  {
    SimNode gain;
    gain.kind = NodeKind::complex;
    gain.complex = {1.0, 0.0};
    add(base + "/sigouts/0/complexgain", gain);
  }
  if (tamber) {
    add(base + "/status/echowrite", integer(0));
    add(base + "/status/echoread", integer(0, true));
  }
  add(base + "/features/devtype", text("VeskLI"));
  add(base + "/features/options", text("MF\nPID\nMOD"));
  add(base + "/features/serial", text(device));
  add(base + "/status/time", integer(0, true));
  add(base + "/system/fpgarevision", integer(65000, true));
  add(base + "/system/fwrevision", integer(220835048, true));
  add(base + "/system/extclk", integer(0));
  add(base + "/system/properties/maxdemodrate", real(14.0625e6, true));
  add(base + "/system/properties/maxfreq", real(600e6, true));
  add(base + "/system/properties/mintimeconstant", real(30e-9, true));
  add(base + "/system/properties/timebase", real(1.0 / clockbase_, true));
  add(base + "/system/clocks/sampleclock/freq", real(clockbase_, true));
  add(base + "/system/identify", integer(0));
  add(base + "/system/name", text("", false));
}

void SimNodeTree::describe(const std::string& path, std::string description, std::string unit,
                           std::vector<std::pair<std::string, std::string>> options) {
  SimNode& node = nodes_.at(path);
  node.description = std::move(description);
  node.unit = std::move(unit);
  node.options = std::move(options);
}

SimNode* SimNodeTree::find(const std::string& path) {
  const auto it = nodes_.find(toLower(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<std::string> SimNodeTree::match(const std::string& path) const {
  const std::string lower = toLower(path);
  std::vector<std::string> result;
  if (lower.find('*') != std::string::npos) {
    for (const auto& [name, node] : nodes_) {
      if (globMatch(lower.c_str(), name.c_str())) result.push_back(name);
    }
    return result;
  }
  if (nodes_.count(lower)) return {lower};
  const std::string prefix = lower == "/" ? "/" : lower + "/";
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    result.push_back(it->first);
  }
  return result;
}

std::vector<std::string> SimNodeTree::list(const std::string& path, uint32_t flags,
                                           const std::vector<std::string>& subscribed) const {
  std::string lower = toLower(path);
  if (lower.empty()) lower = "/";
  const bool recursive = flags & listRecursive;
  const bool leavesOnly = flags & listLeavesOnly;
  const std::string prefix = lower == "/" ? "/" : lower + "/";
  const bool wildcard = lower.find('*') != std::string::npos;
  std::set<std::string> names;
  for (const auto& [name, node] : nodes_) {
    if ((flags & listSettingsOnly) && (node.readOnly || node.streaming())) continue;
    if ((flags & listStreamingOnly) && !node.streaming()) continue;
    if ((flags & listExcludeStreaming) && node.streaming()) continue;
    if ((flags & listSubscribedOnly) && std::find(subscribed.begin(), subscribed.end(), name) == subscribed.end()) {
      continue;
    }
    if (name == lower || (wildcard && globMatch(lower.c_str(), name.c_str()))) {
      names.insert(name);
      continue;
    }
    if (wildcard || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    if (recursive) {
      if (!leavesOnly) {
        for (size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/', slash + 1)) {
          names.insert(prefix + rest.substr(0, slash));
        }
      }
      names.insert(name);
    } else {
      const size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        names.insert(name);
      } else if (!leavesOnly) {
        names.insert(prefix + rest.substr(0, slash));
      }
    }
  }
  std::vector<std::string> result;
  for (const auto& name : names) {
    if ((flags & listAbsolute) || name.compare(0, prefix.size(), prefix) != 0) {
      result.push_back(name);
    } else {
      result.push_back(name.substr(prefix.size()));
    }
  }
  return result;
}

std::string SimNodeTree::listJson(const std::string& path, uint32_t flags) const {
  std::ostringstream json;
  json << "{";
  bool first = true;
  for (const auto& name : list(path, flags | listRecursive | listAbsolute | listLeavesOnly, {})) {
    const SimNode& node = nodes_.at(name);
    json << (first ? "" : ",") << "\n\"" << name << "\":{\"Node\":\"" << name << "\",\"Type\":\""
         << kindName(node.kind) << "\",\"Properties\":\"Read" << (node.readOnly ? "" : ", Write")
         << (node.streaming() ? ", Streaming" : "") << "\",\"Description\":"
         << jsonString(node.description.empty() ? "Simulated node." : node.description)
         << ",\"Unit\":" << jsonString(node.unit.empty() ? "None" : node.unit);
    if (!node.options.empty()) {
      json << ",\"Options\":{";
      for (size_t i = 0; i < node.options.size(); ++i) {
        json << (i == 0 ? "" : ",") << jsonString(node.options[i].first) << ":" << jsonString(node.options[i].second);
      }
      json << "}";
    }
    json << "}";
    first = false;
  }
  json << "\n}";
  return json.str();
}

}  // namespace vorlix::simserver
