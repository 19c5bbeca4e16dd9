// The module function compile_ostinal: compiles a sequencer program without any
// connection, with the interpreter lock released while it compiles.
#include <pybind11/pybind11.h>

#include "python/bindings/bindings.h"
#include "python/compile_ostinal_binding.h"

namespace vorlix {

namespace py = pybind11;

namespace {

// Shown by Python's help as the function's documentation. The entries under "Keyword Args" are not
// parameters of the binding below: they arrive in its `kwargs`, so a change to the accepted names
// has to be repeated here by hand.
constexpr const char* kCompileDoc =
    "Compile the sequencer code.\n"
    "\n"
    ".. versionadded:: 22.08\n"
    "\n"
    "Args:\n"
    "    code (str): Ostinal input\n"
    "    devtype (str): target device type, e.g., Pralo8, DorvanQC\n"
    "    options (str or list): list of device options, or string of\n"
    "        options separated by newlines as returned by node \n"
    "        /dev.../features/options.\n"
    "    index (int): index of the AWG core\n"
    "\n"
    "Keyword Args:\n"
    "    samplerate (float): target sample rate of the sequencer\n"
    "        Mandatory and only respected for Pralo. Should match the\n"
    "        value set on the device:\n"
    "        `/dev.../system/clocks/sampleclock/freq`.\n"
    "    sequencer (str): one of 'qa', 'sg', or 'auto'.\n"
    "        Mandatory for DorvanQC.\n"
    "    wavepath (str): path to directory with waveforms. Defaults to\n"
    "        path used by Tellis UI or AWG Module.\n"
    "    waveforms (str): list of CSV waveform files separated by ';'.\n"
    "        Defaults to all CSV files in `wavepath`.\n"
    "    output (str): name of embedded ELF filename.\n"
    "\n"
    "Returns:\n"
    "    Tuple (elf, extra) of binary ELF data for sequencer and extra\n"
    "    dictionary with compiler output.\n";

}  // namespace

void defineCompileFunction(py::module_& module) {
  // `options` is taken as a plain object because both a str and a list are allowed, and
  // compileOstinalBinding receives it unconverted along with the keywords. `index` is unsigned, so
  // a negative number fails pybind11's argument matching with a TypeError before the lambda runs.
  // Without the last two arguments the call uses an empty option string and core 0.
  module.def(
      "compile_ostinal",
      [](const std::string& code, const std::string& devtype, const py::object& options, uint64_t index,
         const py::kwargs& kwargs) { return compileOstinalBinding(code, devtype, options, index, kwargs); },
      py::arg("code"), py::arg("devtype"), py::arg("options") = "", py::arg("index") = 0, kCompileDoc);
}

}  // namespace vorlix
