// Shows what the library can do so far.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "foundation/client_exception.h"
#include "foundation/demodulator_filter.h"
#include "foundation/device_type.h"
#include "foundation/hw_time_constant.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/result_code.h"
#include "foundation/text_utils.h"
#include "foundation/version_triple.h"

namespace {

std::filesystem::path logFolder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (error ? std::filesystem::current_path() : program.parent_path()) / "demo-logs";
}

}  // namespace

int main() {
  using namespace vorlix;

  std::cout << "== Version\n";
  const VersionTriple& own = VersionTriple::current;
  std::cout << own << " (" << kVersionFull << "), packed " << own.toPacked() << ", revision " << own.toRevision()
            << ", commit " << kCommitHash << "\n";

  std::cout << "\n== Result codes\n";
  for (uint32_t code : {0x0000u, 0x4003u, 0x800Cu, 0x800Du, 0x9101u}) {
    std::cout << "0x" << std::hex << code << std::dec << ": " << errorCodeToText(code) << "\n";
  }
  std::cout << ApiTimeoutException().what() << "\n";

  std::cout << "\n== Logging\n";
  const std::string folder = logFolder().string();
  logging::setLogPath(folder);
  logging::initLogging("vorlixDemo");
  logging::setConsoleLogLevel(static_cast<int>(logging::Severity::warning));
  logging::setFileLogLevel(static_cast<int>(logging::Severity::debug));
  std::cout << "Log files go to " << logging::getLogPath() << "\n";

  std::cout << "\n== Node paths (repairs are logged at debug level)\n";
  for (const char* path : {"dev1/demods/0/sample/", "/DEV2/Sigouts/0", "*", "/dev1/x.y", "/dev1/a b", "/dev1/x.y/z"}) {
    try {
      const NodePath normalised(path);
      std::cout << "'" << path << "' -> '" << normalised.str() << "'\n";
    } catch (const QZIllegalPathException& e) {
      std::cout << "'" << path << "' refused: " << e.what() << "\n";
    }
  }
  std::cout << "list 'dev1/demods/0,,dev2/' -> '" << normalizePathList("dev1/demods/0,,dev2/") << "'\n";

  std::cout << "\n== Text and filters\n";
  std::string text = "a < b & &#xD83D;&#xDE00;";
  unescapeXml(text);
  escapeXml(text);
  std::cout << "XML-safe: " << text << "\n";
  std::cout << "unit: " << unitToAscii("100 k&#8486;") << "\n";
  const DemodulatorFilter filter(4);
  std::cout << "order 4, 1 ms: 3 dB bandwidth " << filter.timeConstantToBandwidth3dB(0.001) << " Hz, NEBW "
            << filter.timeConstantToBandwidthNEBW(0.001) << " Hz, settles to 0.1 % in "
            << filter.settlingTimeFactor(0.001) << " time constants\n";
  const HwTimeConstant lorn(DeviceFamily::Lorn);
  const uint32_t code = lorn.toRegisterCode(0.001);
  std::cout << "Lorn hardware sets 1 ms as code 0x" << std::hex << code << std::dec << " = "
            << lorn.toTimeConstant(code) << " s\n";

  std::cout << "\n== Console log (warning and above)" << std::endl;
  for (int i = 0; i < 3; ++i) VORLIX_LOG_THROTTLED(warning, 5) << "A repeated warning appears once per 5 s.";
  VORLIX_LOG(status) << "Demo finished.";
  std::clog.flush();

  std::cout << "\n== Files in " << folder << "\n";
  std::filesystem::path newest;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::cout << "  " << entry.path().filename().string() << "\n";
    if (newest.empty() || entry.path().filename() > newest.filename()) newest = entry.path();
  }
  std::cout << "\n== " << newest.filename().string() << "\n";
  std::ifstream file(newest);
  for (std::string line; std::getline(file, line);) std::cout << line << "\n";
  return 0;
}
