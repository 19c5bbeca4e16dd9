// The fixed description of one compiler target generation (memory sizes,
// alignments, minimum lengths, register counts, sample clock, device codes).
// getDeviceConstants is the only producer; the record is read-only afterwards.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vorlix::compiler {

// One bit per target generation.
enum class AwgDeviceType : uint32_t {
  VeskLI = 1,    // lock-in with AWG
  Pralo = 2,
  VeskQA = 4,
  DorvanQA = 8,
  DorvanSG = 16,
  DorvanQC = 32,  // signal-generator part of the combined device
};

// "VeskLI", "Pralo", "VeskQA", "DorvanQA", "DorvanSG", "DorvanQC (SG)"; empty for
// any other value.
std::string awgDeviceTypeName(AwgDeviceType type);

struct DeviceConstants {
  AwgDeviceType deviceType;
  bool fifoPlayModeRequired;            // plays waveforms only in FIFO play mode
  uint32_t minBitstreamRevision;        // lowest FPGA revision that runs the program
  // The allocation, the cache model and the memory check count the memory
  // sizes below (and waveformAlignment) in bytes: they set them against
  // waveform footprints in bytes (waveformSizeBytes) and byte addresses.
  uint32_t waveMemorySize;              // waveform memory of one core
  uint32_t cacheGranularity;            // cache model allocation unit
  uint32_t wavePageSize;                // page allocator page
  uint32_t pagesPerWaveform;            // pages per waveform, normal allocation
  uint32_t pagesPerWaveformFifo;        // pages per waveform, FIFO allocation
  uint32_t reservedCountA;              // carried, read by nothing
  uint32_t waveformAlignment;           // waveform start address alignment
  uint64_t registerCount;               // general sequencer registers
  uint64_t userRegisterCount;           // user registers
  uint32_t clockPeriodPs;               // sequencer clock period, picoseconds
  int32_t waitOverheadCycles;           // fixed cost of a register-driven wait, cycles
  uint32_t minPlayLength;               // minimum play and waveform length, samples
  uint32_t waveformGranularity;         // waveform and play length multiple, samples
  uint32_t minDigTriggerWaveformLength;  // for playWaveDigTrigger, samples (0: none)
  uint32_t minIndexedWaveformLength;    // for assignWaveIndex, samples
  uint32_t bitsPerSample;               // bits of one sample of one channel
  uint32_t counterCount;                // hardware counters readable by getCnt
  uint64_t instructionMemorySize;       // machine words of one program
  uint64_t maxWaveforms;                // waveforms in the wavetable
  uint32_t userRegReadSelect;           // written to user register 105 by getUserReg
  double sampleClock;                   // Hz
  int32_t tableIndexBits;               // width of a command-table index
  int32_t oscPhaseResetValue;           // written to user register 105 by resetOscPhase
  bool directWaveIndexing;              // wave-memory layout switch
  uint32_t oscillatorCount;             // oscillators per channel
  bool schedulePlayFlag;                // scheduler switch for play nodes
};

// The record of one of the six generations. Any other value (0 and every
// combination of bits included) throws QZAWGCompilerException "Instantiated
// compiler for unsupported device type" with its throw site.
DeviceConstants getDeviceConstants(AwgDeviceType type);

// Bytes a waveform of `length` samples per channel and `channels` channels takes
// in wave memory: 0 for length 0, else the length rounded up to the waveform
// granularity, at least `minLength`, times channels times bits per sample, in
// bytes rounded up.
uint64_t waveformSizeBytes(uint32_t channels, uint64_t length, uint64_t minLength, const DeviceConstants& constants);

// What every image holds beside the samples of a waveform, at the least: the ELF
// header, the program headers of the program and of the waveform, and the
// section headers of the null section, the section names, the program and the
// waveform (a 32-bit ELF file).
inline constexpr uint64_t kLeastImageOverheadBytes = 52 + 2 * 32 + 4 * 40;

// The most bytes one waveform can take in the target's wave memory. DorvanSG and
// DorvanQC play only what their wave memory holds (waveMemorySize bytes, the
// bound of the memory check, which refuses a longer waveform once it is played).
// The other generations stream a longer waveform through it in parts, from a
// memory that ends with the 32-bit address space above `baseAddress` and, when
// `imageLimit` (the largest image the instrument accepts) is not 0, with what an
// image of that size leaves beside kLeastImageOverheadBytes.
uint64_t maxWaveformBytes(const DeviceConstants& constants, uint32_t baseAddress, uint64_t imageLimit);

}  // namespace vorlix::compiler
