// Feeds arbitrary descriptor lists and AWG wave bytes through the module's
// handling of a polled descriptor list and its wave load, on a scripted session.
// Input: byte 0 the wave index, byte 1 the AWG output, bytes 2-3 the length of
// the descriptor text (little endian), then that text, then the wave's bytes.
// Whatever the device sends, the module logs and ignores what it cannot use; an
// exception or a crash is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception_carrier.h"
#include "modules/framework/module_param.h"
#include "modules/precompensation_advisor/precomp_advisor_module.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"
#include "session/testsupport/fake_client_connection.h"

namespace {

constexpr uint32_t kUint16 = 1;

template <class P>
std::shared_ptr<P> param(vorlix::PrecompAdvisor& module, const std::string& path) {
  return std::dynamic_pointer_cast<P>(module.params().at(path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace vorlix;
  if (size < 4) return 0;
  const int64_t waveIndex = bytes[0];
  const int64_t awgIndex = bytes[1] % 9;
  const size_t textSize = std::min<size_t>(size - 4, bytes[2] | (bytes[3] << 8));
  const std::vector<uint8_t> text(bytes + 4, bytes + 4 + textSize);
  std::vector<uint8_t> wave(bytes + 4 + textSize, bytes + size);
  wave.resize(wave.size() & ~size_t{1});

  auto connection = std::make_unique<testsupport::FakeClientConnection>();
  testsupport::FakeClientConnection& fake = *connection;
  fake.highLevelGetSupport = true;
  ClientSession session("127.0.0.1", 8004, std::move(connection), QZ_API_LEVEL_6);
  session.connect();
  threading::ExceptionCarrier carrier(1);
  auto module = SharedMaker<PrecompAdvisor>::make(carrier, session, "/tmp", "");
  // Set without their callbacks: the fuzz input is the device's answer only.
  param<ModuleParamString>(*module, "/device")->set("dev1", true);
  param<ModuleParamInt>(*module, "/wave/input/awgindex")->set(awgIndex, true);
  param<ModuleParamInt>(*module, "/wave/input/waveindex")->set(waveIndex, true);

  const std::string core = std::to_string(awgIndex / 2);
  testsupport::VectorBlockSpec block;
  block.elementType = kUint16;
  block.totalElements = wave.size() / 2;
  block.last = true;
  block.elements = wave;
  // The fake answers every get with this wave, whichever index the list selects.
  fake.nodeEvents = {
      testsupport::vectorBlockEvent("/dev1/awgs/" + core + "/waveform/waves/" + std::to_string(waveIndex), block)};

  CoreNodeTree tree;
  tree["/dev1/awgs/" + core + "/waveform/descriptors"] =
      std::make_shared<qzData<CoreVectorData>>(false, CoreVectorData(text));
  module->precompensationAdvisor(tree);
  return 0;
}
