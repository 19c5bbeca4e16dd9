/*
 * Turns the program's argument list into `SimServerOptions` and builds the usage text from the
 * same table of options. `allStartOptions` joins the core's entries with those of the features.
 * `parseStartOptions` looks up each name there, takes the next argument if the entry has a
 * placeholder for one, and calls the entry's `apply`, which writes into the options or refuses by
 * returning false or throwing std::invalid_argument. `usageText` walks the same table, so a new
 * entry is both parsed and shown without further code.
 */
#include "simserver/start_options.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>

namespace vorlix::simserver {

namespace {

// Stores a count of milliseconds. `target` is written only after the text has parsed, so a refused
// argument leaves the earlier delay in place. Both delay options pass 600000 as the limit, which
// is ten minutes.
template <uint64_t limit>
bool setMilliseconds(std::chrono::milliseconds& target, const std::string& argument) {
  uint64_t value = 0;
  if (!parseUnsigned(argument, limit, value)) return false;
  target = std::chrono::milliseconds(value);
  return true;
}

// The protocol core's options.
const std::vector<StartOption> kCoreOptions = {
    {"--port", "N", "port on 127.0.0.1 (0, the default: an ephemeral port)",
     [](SimServerOptions& options, const std::string& argument, bool) {
       uint64_t value = 0;
       // 65535 is the largest uint16_t, the type that the value is narrowed to below.
       if (!parseUnsigned(argument, 65535, value)) return false;
       options.port = static_cast<uint16_t>(value);
       return true;
     }},
    {"--revision", "R", "revision in the greeting and in /qz/about/revision",
     [](SimServerOptions& options, const std::string& argument, bool) {
       uint64_t value = 0;
       if (!parseUnsigned(argument, 0xFFFFFFFFull, value)) return false;
       options.revision = static_cast<uint32_t>(value);
       return true;
     }},
    {"--greeting", "TEXT", "the whole greeting line",
     [](SimServerOptions& options, const std::string& argument, bool) {
       options.greeting = argument;
       return true;
     }},
    {"--tamber", nullptr, "greet as the older Tamber server and speak its protocol",
     [](SimServerOptions& options, const std::string&, bool) {
       options.tamber = true;
       return true;
     }},
    {"--device", "devN[:TYPE[:OPT,...]]",
     "serve this device (repeatable; replaces dev1234): its type and option codes as "
     "features/devtype and features/options report them, from the lists below (default VeskLI with "
     "MF,PID,MOD; an AWG to upload to: devN:VeskLI:AWG)",
     [](SimServerOptions& options, const std::string& argument, bool first) {
       // The result is not used. The call stands before the list is touched, so that an exception
       // from it leaves the devices as they were.
       parseDeviceSpec(argument);
       // `first` is true only for the first --device of the command line, which drops the devices
       // set before. Later ones append, so "--device dev1 --device dev2" ends with both.
       if (first) options.devices.clear();
       options.devices.push_back(argument);
       return true;
     }},
    {"--node", "PATH=VALUE",
     "start value of a node, read-only ones too (repeatable); a missing node is made, "
     "an integer, a double or a text as the value reads",
     [](SimServerOptions& options, const std::string& argument, bool) {
       // The first '=' splits, so the value may contain more of them: "/a=b=c" gives the path "/a"
       // and the value "b=c".
       const size_t equals = argument.find('=');
       // At least one character must follow the slash: "/=5" has its '=' at index 1 and is
       // refused, "/a=5" has it at 2 and passes. An empty value, as in "/a=", passes too.
       if (equals == std::string::npos || equals < 2 || argument[0] != '/') return false;
       options.startValues.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
       return true;
     }},
    {"--trace", nullptr,
     "print 'request TYPE PATH [VALUE]' for every request frame received (the value of "
     "every set) and 'session opened' / 'session closed' around every connection",
     [](SimServerOptions& options, const std::string&, bool) {
       options.traceRequests = true;
       return true;
     }},
    {"--greeting-delay", "MS", "wait before the greeting line",
     [](SimServerOptions& options, const std::string& argument, bool) {
       return setMilliseconds<600000>(options.faults.greetingDelay, argument);
     }},
    {"--reply-delay", "MS", "wait before each reply",
     [](SimServerOptions& options, const std::string& argument, bool) {
       return setMilliseconds<600000>(options.faults.replyDelay, argument);
     }},
    {"--close-after-values", "N", "close a connection after N pushed value frames",
     [](SimServerOptions& options, const std::string& argument, bool) {
       uint64_t value = 0;
       if (!parseUnsigned(argument, 1ull << 40, value)) return false;
       options.faults.closeAfterValueFrames = static_cast<int64_t>(value);
       return true;
     }},
    {"--byte-by-byte", nullptr, "deliver every frame one byte at a time",
     [](SimServerOptions& options, const std::string&, bool) {
       options.faults.byteByByte = true;
       return true;
     }},
    {"--stop-before-value", "PATH:N",
     "stop the process (SIGSTOP) before the N-th value frame pushed for PATH on a connection goes out, the frames "
     "before it written, until it is resumed (SIGCONT)",
     [](SimServerOptions& options, const std::string& argument, bool) {
       // The last colon splits, so the path itself may contain colons.
       const size_t colon = argument.rfind(':');
       uint64_t number = 0;
       // The order matters: the empty text is ruled out before its first character is read, and a
       // missing colon before `colon + 1`, which would wrap to 0 and parse the whole text as the
       // number. Frames are counted from 1, so 0 is refused.
       if (argument.empty() || argument[0] != '/' || colon == std::string::npos ||
           !parseUnsigned(argument.substr(colon + 1), UINT32_MAX, number) || number == 0) {
         return false;
       }
       // Both fields are set only once every check has passed. "/Dev1/X:3" is stored as "/dev1/x"
       // and 3.
       options.faults.stopBeforeValuePath = toLower(argument.substr(0, colon));
       options.faults.stopBeforeValueFrame = number;
       return true;
     }},
};

}  // namespace

std::vector<StartOption> allStartOptions() {
  std::vector<StartOption> options = kCoreOptions;
  for (const FeatureInfo& feature : allFeatures()) {
    options.insert(options.end(), feature.options.begin(), feature.options.end());
  }
  return options;
}

std::string parseStartOptions(const std::vector<std::string>& arguments, SimServerOptions& options, bool& help) {
  const std::vector<StartOption> table = allStartOptions();
  // Counts how often each name has occurred, so that `apply` can be told about the first use.
  std::map<std::string, int> uses;
  help = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--help" || name == "-h") {
      // Help does not end the parsing: the arguments after it are still applied, and an error
      // among them is still returned.
      help = true;
      continue;
    }
    // The first match wins, and the core's entries come first, so a feature's entry with the same
    // name as a core option would not be reached.
    const auto option = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return name == entry.name; });
    if (option == table.end()) return "unknown argument '" + name + "'";
    std::string argument;
    if (option->argument != nullptr) {
      // Only the end of the list counts as a missing argument. Whatever follows is taken as it
      // stands, so "--greeting --help" sets the greeting to "--help" and asks for no help.
      if (i + 1 == arguments.size()) return "argument '" + name + "' needs " + option->argument;
      argument = arguments[++i];
    }
    const std::string given = "argument '" + name + (option->argument ? " " + argument : "") + "'";
    try {
      // The post-increment gives the count before this use, so the comparison is true exactly once
      // for each name. Options applied before a refusal keep their effect, as nothing is rolled
      // back.
      if (!option->apply(options, argument, uses[name]++ == 0)) return given + " is not acceptable";
    } catch (const std::invalid_argument& error) {
      // Only std::invalid_argument becomes an error text; other exceptions pass on to the caller.
      return given + ": " + error.what();
    }
  }
  return {};
}

std::string usageText() {
  std::string text = "usage: vorlix-simserver [OPTION]...\n"
                     "Serves simulated instruments over the binary message protocol on 127.0.0.1.\n";
  auto row = [&](const std::string& head, const std::string& help) {
    text += "  " + head + "\n";
    // The help, wrapped at 80 columns under the option.
    std::string line = "     ";
    for (size_t start = 0; start < help.size();) {
      // At the last word `find` returns npos, which the minimum turns into the end of the text.
      const size_t space = std::min(help.find(' ', start), help.size());
      // The line starts as five spaces and each word adds one more before itself, so text is
      // indented by six. With 74 characters in the line, a word of 5 still fits (74 + 1 + 5 = 80)
      // and one of 6 wraps. A size of 5 means that no word is there yet, so an overlong word gets
      // its own line without a blank one before it.
      if (line.size() > 5 && line.size() + 1 + (space - start) > 80) {
        text += line + "\n";
        line = "     ";
      }
      line += " " + help.substr(start, space - start);
      start = space + 1;
    }
    text += line + "\n";
  };
  for (const StartOption& option : allStartOptions()) {
    row(std::string(option.name) + (option.argument ? std::string(" ") + option.argument : ""), option.help);
  }
  // The parser handles --help itself, outside the table, so its row is added by hand.
  row("--help", "this text");

  // Joins with single spaces, the only places where `row` can break a line.
  auto joined = [](const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
    return line;
  };
  text += "\nDevices of --device devN:TYPE:OPT,...:\n";
  row("TYPE", joined(deviceTypeNames()));
  row("OPT", joined(deviceOptionCodes()));
  text += "Nodes that depend on the type and options (every device gets all others):\n";
  for (const FeatureInfo& feature : allFeatures()) {
    // A feature with a null `devices` text gets no row here.
    if (feature.devices != nullptr) row(feature.name, feature.devices);
  }
  return text;
}

}  // namespace vorlix::simserver
