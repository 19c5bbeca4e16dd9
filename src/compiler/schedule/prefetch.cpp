#include "compiler/schedule/prefetch.h"

#include <iostream>

namespace vorlix::compiler {

thread_local StandInHook Prefetch::standIn;

Prefetch::Prefetch(const AWGCompilerConfig& /*config*/, const DeviceConstants& /*constants*/,
                   std::shared_ptr<AsmCommands> /*asmCommands*/, std::shared_ptr<Resources> /*globalScope*/,
                   Warning /*warning*/) {}

void Prefetch::setCancelCallback(std::weak_ptr<CancelCallback> callback) { cancelCallback_ = std::move(callback); }

void Prefetch::addRoot(std::shared_ptr<Node> node, const AsmEntry& /*load*/) { root_ = std::move(node); }

void Prefetch::build() { callStandInHook(standIn, "build"); }

std::vector<std::shared_ptr<Waveform>> Prefetch::usedWaveforms(uint64_t /*coreIndex*/) {
  callStandInHook(standIn, "usedWaveforms");
  return {};
}

void Prefetch::assignAllocation() { callStandInHook(standIn, "assignAllocation"); }

void Prefetch::checkMemory() { callStandInHook(standIn, "checkMemory"); }

void Prefetch::print() const { std::cout << (root_ ? "load\n" : ""); }

AsmList Prefetch::generateAsm(AsmList list) {
  callStandInHook(standIn, "generateAsm");
  return list;
}

uint32_t Prefetch::getChannelMask() const { return 0; }

bool Prefetch::hasFlaggedPlay() const { return false; }

}  // namespace vorlix::compiler
