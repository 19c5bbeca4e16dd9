// The nodes every simulated lock-in device has: what it reports about itself, its
// oscillators, signal inputs and outputs, the single samples of its auxiliary inputs
// and digital I/O, and the memory of its real-time processor.
#include "simserver/features/feature.h"

namespace vorlix::simserver {

namespace {

// The demodulators pick an oscillator by d % 2 from a constant of their own, so both counts must
// agree; a selected oscillator without a node makes the sample stream report frequency 0.
constexpr int kOscillators = 2;
constexpr int kSignalInputs = 2;
// The device settings feature adds an autorange node below each of these outputs and counts them
// with its own constant, so a change here has to be made there too.
constexpr int kSignalOutputs = 2;
// Size that "/devN/cpus/0/program" reports.
constexpr int64_t kProgramMemoryBytes = 32768;

// Puts the separator before an item only once some text exists, so there is no newline at the end:
// {"MF", "PID", "MOD"} gives "MF\nPID\nMOD", and an empty list gives "".
std::string joinLines(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : "\n") + item;
  return text;
}

// Holds no state: everything it contributes are the nodes added for the device it is handed, so
// one object can serve several devices.
class DeviceBasics : public Feature {
 public:
  void addNodes(SimNodeTree& tree, const DeviceSpec& device) override {
    const std::string base = "/" + device.serial;
    tree.add(base + "/features/devtype", textNode(device.type));
    tree.add(base + "/features/options", textNode(joinLines(device.options)));
    tree.add(base + "/features/serial", textNode(device.serial));
    tree.add(base + "/status/time", integerNode(0, true));
    tree.add(base + "/system/fpgarevision", integerNode(65000, true));
    tree.add(base + "/system/fwrevision", integerNode(220835048, true));
    tree.add(base + "/system/extclk", integerNode(0));
    // The same figure as kMaxRate in demodulators.cpp, to which written rates are clamped; keep
    // the two equal, or the device reports a limit it does not apply.
    tree.add(base + "/system/properties/maxdemodrate", realNode(14.0625e6, true));
    tree.add(base + "/system/properties/minfreq", realNode(0, true));
    tree.add(base + "/system/properties/maxfreq", realNode(600e6, true));
    tree.add(base + "/system/properties/negativefreq", integerNode(0, true));
    tree.add(base + "/system/properties/mintimeconstant", realNode(30e-9, true));
    // Seconds per device tick, the reciprocal of the clockbase reported below; a clockbase of 50e6
    // would give 2e-8. Taking both from the tree keeps them consistent with the timestamps and
    // sample spacing of the demodulators.
    tree.add(base + "/system/properties/timebase", realNode(1.0 / tree.clockbase(), true));
    tree.add(base + "/system/clocks/sampleclock/freq", realNode(tree.clockbase(), true));
    tree.add(base + "/system/identify", integerNode(0));
    tree.add(base + "/system/name", textNode("", false));

    for (int o = 0; o < kOscillators; ++o) {
      const std::string freq = base + "/oscs/" + std::to_string(o) + "/freq";
      // Oscillator 0 starts at 100 kHz and oscillator 1 at 200 kHz, so demodulators on different
      // oscillators can be told apart by the frequency they report.
      tree.add(freq, realNode(100e3 * (o + 1)));
      tree.describe(freq, "Frequency of the oscillator.", "Hz");
    }
    for (int i = 0; i < kSignalInputs; ++i) {
      const std::string sigin = base + "/sigins/" + std::to_string(i);
      // The names carry their leading slash because they are appended straight to the input's
      // path.
      for (const char* name : {"/ac", "/autorange", "/diff", "/imp50"}) tree.add(sigin + name, integerNode(0));
      tree.describe(sigin + "/imp50", "Input impedance of the signal input: high impedance or 50 Ohm.", "None",
                    {{"0", "\"high\": High input impedance."}, {"1", "\"50_ohm\", \"low\": 50 Ohm input impedance."}});
      tree.add(sigin + "/on", integerNode(1));
      tree.add(sigin + "/range", realNode(1.0));
      tree.add(sigin + "/scaling", realNode(1.0));
    }
    for (int i = 0; i < kSignalOutputs; ++i) {
      const std::string sigout = base + "/sigouts/" + std::to_string(i);
      tree.add(sigout + "/add", integerNode(0));
      tree.add(sigout + "/amplitudes/0", realNode(0.1));
      tree.add(sigout + "/enables/0", integerNode(0));
      tree.add(sigout + "/offset", realNode(0));
      tree.add(sigout + "/on", integerNode(0));
      tree.add(sigout + "/range", realNode(1.0));
    }
    // Only output 0 gets this node, which is why it stands outside the loop above.
    SimNode gain;
    gain.kind = NodeKind::complex;
    gain.complex = {1.0, 0.0};
    tree.add(base + "/sigouts/0/complexgain", gain);

    // One sample of the auxiliary inputs and of the digital I/O, read by gets.
    SimNode auxin;
    auxin.kind = NodeKind::auxinSample;
    auxin.readOnly = true;
    tree.add(base + "/auxins/0/sample", auxin);
    SimNode dio;
    dio.kind = NodeKind::dioSample;
    dio.readOnly = true;
    tree.add(base + "/dios/0/input", dio);

    // An integer node that also takes bytes: it starts out with the memory size as its value,
    // while the flag marks it as a target for byte writes.
    SimNode program = integerNode(kProgramMemoryBytes);
    program.acceptsBytes = true;
    tree.add(base + "/cpus/0/program", program);
  }
};

}  // namespace

FeatureInfo deviceBasicsFeature() {
  return {"device basics", {}, [](SimServer&) -> std::unique_ptr<Feature> { return std::make_unique<DeviceBasics>(); }};
}

}  // namespace vorlix::simserver
