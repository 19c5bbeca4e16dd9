// The ELF image of a compilation: wave groups, program, source, listing, line
// and node tables, timing graph, waveform index, arguments and version records.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "awg/awg_compiler.h"
#include "awg/awg_compiler_impl.h"
#include "compiler/asm/awg_assembler.h"
#include "compiler/builtins/custom_functions.h"
#include "compiler/builtins/waveform.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/elf/elf_writer.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/error_messages.h"
#include "foundation/qz_exception.h"
#include "foundation/version_triple.h"

namespace vorlix::awg {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using compiler::CompilerMessage;
using compiler::ErrorMessages;
using compiler::MessageType;
using compiler::Waveform;

// "waveforms are not fitting into wave memory"
constexpr int32_t kWavesNotFitting = 49;

// Output is gathered in 32 KiB pieces, so its size need not be known beforehand. fileName serves
// only the error text and plays no part in the compressed bytes.
std::string deflateSection(const std::string& text, const std::string& fileName) {
  z_stream stream{};
  if (deflateInit(&stream, 9) != Z_OK) {
    throw QZAWGCompilerException(ErrorMessages::format(30, fileName));
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  std::string output;
  char chunk[32768];
  int result = Z_OK;
  // The whole input is handed over at once, so Z_FINISH is right from the first call. deflate then
  // keeps returning Z_OK while it lacks output space and Z_STREAM_END once the stream is complete.
  // The same chunk is offered again each round and only its filled part is appended: a result of
  // 40000 bytes takes two rounds, 32768 and then 7232 bytes.
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    result = deflate(&stream, Z_FINISH);
    output.append(chunk, sizeof(chunk) - stream.avail_out);
  } while (result == Z_OK || (result == Z_BUF_ERROR && stream.avail_out == 0));
  // Ends the stream before the result is judged, so zlib's state is freed on the throwing path
  // too.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throw QZAWGCompilerException(ErrorMessages::format(30, fileName));
  }
  return output;
}

namespace {

// The false turns off pretty printing. write_json still ends the text with a newline, which
// becomes part of the section, and it writes every value as a quoted string, numbers included.
std::string compactJson(const pt::ptree& tree) {
  std::ostringstream text;
  pt::write_json(text, tree, false);
  return text.str();
}

// Generation tag of the image: "brastow", "ondrel" or "fiorel".
std::string targetTag(AwgDeviceType type) {
  // The first four characters of a tag also go into .version_bin, so a new tag needs at least four
  // and must differ from the others within them.
  switch (type) {
    case AwgDeviceType::Pralo:
      return "brastow";
    case AwgDeviceType::DorvanQA:
    case AwgDeviceType::DorvanSG:
    case AwgDeviceType::DorvanQC:
      return "ondrel";
    default:
      return "fiorel";
  }
}

template <typename T>
void addWords(compiler::ElfWriter& writer, const std::vector<T>& words, const std::string& name) {
  // The section size is in bytes: three uint32_t words give 12. Elements are written as they lie
  // in memory, so T has to be a plain value type.
  writer.addSection(words.data(), static_cast<uint32_t>(words.size() * sizeof(T)), name);
}

}  // namespace

// Sections are collected in the writer, measured and only then saved, so every exception thrown
// before the save leaves the stream untouched.
void AWGCompilerImpl::writeElf(std::ostream& stream, const std::string& fileName) {
  const std::vector<uint32_t>& words = assembler->getMachineCode();
  // A failed compilation (parser errors included) has no machine words: refuse
  // rather than hand out an empty image as if it were one.
  if (words.empty()) {
    throw QZAWGCompilerException(ErrorMessages::format(42));
  }
  compiler::ElfWriter writer(2);
  writer.setEntry(config->baseAddress);

  if (constants.directWaveIndexing) {
    // Only unused waveforms are skipped here; one of length 0 still gets its section, unlike in
    // the branch below.
    wavetable->forEachWaveform(
        [&](const std::shared_ptr<Waveform>& waveform) {
          if (waveform->used) {
            writer.addWaveSection(*waveform, config->sampleFormat, true, 0);
          }
        },
        compiler::WaveformOrder::index);
  } else {
    // The running end starts where the wavetable places its first waveform; the
    // area before it is reserved and must not be overwritten by loaded zeros.
    uint32_t end = wavetable->waveformStart();
    // Address order matters: each gap is measured from the end of the waveform before it, and a
    // lower address would wrap the unsigned difference.
    wavetable->forEachWaveform(
        [&](const std::shared_ptr<Waveform>& waveform) {
          if (!waveform->used || waveform->length == 0) {
            return;
          }
          // Rounds the distance down to a multiple of the alignment, which must be a power of two
          // for the mask to work. With end 4112, address 4224 and alignment 64 the distance is 112
          // and the gap 64; the remaining 48 bytes are less than one alignment step and are not
          // counted.
          const uint32_t gap = (waveform->address - end) & (0u - waveform->alignment);
          const std::unique_ptr<compiler::RawWave> raw =
              writer.addWaveSection(*waveform, config->sampleFormat, false, gap);
          // Advances by the bytes of the encoded samples, not by the waveform's length.
          end = waveform->address + static_cast<uint32_t>(raw->size());
        },
        compiler::WaveformOrder::address);
  }

  writer.addProgram(words);
  // Holds the last path component only; the full path goes into .arguments as "destination".
  writer.addSection(fs::path(fileName).filename().string(), ".filename");
  writer.addSection(config->compressSections ? deflateSection(source, fileName) : source, ".c");
  writer.addSection(config->compressSections ? deflateSection(listing, fileName) : listing, ".asm");
  addWords(writer, compiler->getLineNumbers(0), ".linenr");
  addWords(writer, compiler->getNodes(), ".nodes");
  addWords(writer, compiler->getChannels(), ".channels");
  // NaN stands for a rate that was not configured. The section appears only when the program also
  // depends on the device's rate.
  if (!std::isnan(config->sampleRate) && compiler->usesDeviceSampleRate()) {
    const auto rate = static_cast<float>(config->sampleRate);
    writer.addSection(&rate, sizeof(rate), ".required_sample_rate");
  }
  writer.addSection(compiler->getTimingJson(), ".timing");
  writer.addSection(wavetable->getJsonIndex(config->sampleFormat), ".waveforms");

  pt::ptree arguments;
  arguments.put("destination", fileName);
  if (!sourceFileName.empty()) {
    arguments.put("source", sourceFileName);
  }
  // Children with empty keys are what property_tree writes as a JSON array. Without any wave
  // arguments the tree has no children and comes out as "waves":"" instead of [].
  pt::ptree waves;
  for (const std::string& wave : waveArguments) {
    pt::ptree item;
    item.put_value(wave);
    waves.push_back({"", item});
  }
  arguments.add_child("waves", waves);
  writer.addSection(compactJson(arguments), ".arguments");

  const uint32_t version = VersionTriple::current.toPacked();
  const std::string tag = targetTag(config->deviceType);
  pt::ptree versionJson;
  versionJson.put("compiler", std::to_string(version));
  versionJson.put("target", tag);
  versionJson.put("bitstream", std::to_string(constants.minBitstreamRevision));
  switch (compiler->externalTriggerMode()) {
    case compiler::ExternalTriggerMode::dio:
      versionJson.put("external_triggering", "dio");
      break;
    case compiler::ExternalTriggerMode::corlink:
      versionJson.put("external_triggering", "corlink");
      break;
    default:
      break;
  }
  // The check keeps the key out altogether when no option is required; an empty tree would be
  // written as an empty string.
  if (!compiler->requiredOptions().empty()) {
    pt::ptree options;
    for (const std::string& option : compiler->requiredOptions()) {
      pt::ptree item;
      item.put_value(option);
      options.push_back({"", item});
    }
    versionJson.add_child("required_options", options);
  }
  writer.addSection(compactJson(versionJson), ".version_json");

  // Four words, 16 bytes: packed version, tag, minimum bitstream revision and zero. The tag is
  // copied as raw characters without a terminator, so "brastow" is stored as "bras".
  uint32_t versionBin[4] = {version, 0, constants.minBitstreamRevision, 0};
  std::memcpy(&versionBin[1], tag.data(), 4);
  writer.addSection(versionBin, sizeof(versionBin), ".version_bin");

  // The instrument takes no larger image: it is this compilation's error, not
  // the upload's later.
  if (config->maxElfSize != 0 && writer.size() > config->maxElfSize) {
    // Reached only with a nonzero limit and an image above it; one of exactly maxElfSize bytes
    // passes.
    const std::string text = ErrorMessages::format(kWavesNotFitting);
    // Writing may be tried again on the same object, and each try ends here, so the message is
    // added only if it is not yet listed.
    if (std::none_of(messageList.begin(), messageList.end(),
                     [&text](const CompilerMessage& message) { return message.text == text; })) {
      messageList.push_back({MessageType::error, 0, text});
    }
    throw QZAWGCompilerException(text);
  }
  if (!writer.save(stream)) {
    throw QZAWGCompilerException(ErrorMessages::format(144, fileName));
  }
}

void AWGCompiler::writeElfFile(const std::string& path) {
  const fs::path target(pathFromUtf8(path));
  fs::path temporary = target;
  // Appended to the whole name, giving "program.elf.part". Being in the target's own folder, the
  // rename stays within one file system.
  temporary += ".part";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) {
      throw QZAWGCompilerException(ErrorMessages::format(144, path));
    }
    try {
      // Passes the requested path, so the names stored in the image are the target's and not the
      // temporary file's.
      impl_->writeElf(file, path);
      // Closing flushes the buffer, so a full disk may show only now; the state is therefore
      // checked after the close and before the rename.
      file.close();
      if (!file) {
        throw QZAWGCompilerException(ErrorMessages::format(144, path));
      }
    } catch (...) {
      file.close();
      // The error_code form does not throw on a failed removal, so the original exception is the
      // one rethrown.
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw;
    }
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    fs::remove(temporary, error);
    throw QZAWGCompilerException(ErrorMessages::format(144, path));
  }
}

}  // namespace vorlix::awg
