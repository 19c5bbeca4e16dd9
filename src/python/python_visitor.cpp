/*
 * Converts a node by double dispatch: the constructor passes the visitor to the node's accept,
 * which calls back a visit overload, and that overload stores its outcome in result. The overloads
 * for typed nodes share one template, nodeChunksToPython, which walks the chunks and leaves each
 * to the chunkToPython overload for its sample type. nodeToPython wraps both steps and moves the
 * object out of the temporary visitor.
 */
#include "python/python_visitor.h"

#include "nodedata/qz_data.h"
#include "python/chunk_to_python.h"

namespace vorlix {

namespace py = pybind11;

namespace {

template <class T>
py::object nodeChunksToPython(const qzData<T>& node, bool debug) {
  const auto& chunks = node.chunks();
  // Tested before back() below, which is undefined on an empty container.
  if (chunks.empty()) return py::list();
  if (!node.flag()) return chunkToPython(*chunks.back(), node.timestamped(), debug);
  py::list list;
  for (const auto& chunk : chunks) list.append(chunkToPython(*chunk, node.timestamped(), debug));
  return list;
}

}  // namespace

// debug_ is set before accept runs, since the visit it triggers already reads it.
PythonVisitor::PythonVisitor(const QzNode& node, bool debug) : debug_(debug) { node.accept(*this); }

#define VORLIX_PYTHON_VISIT(T) \
  void PythonVisitor::visit(const qzData<T>& node) { result = nodeChunksToPython(node, debug_); }
VORLIX_PYTHON_VISIT(DorvanDemodulatorVectorData)
VORLIX_PYTHON_VISIT(DorvanScopeVectorData)
VORLIX_PYTHON_VISIT(DorvanResultLoggerVectorData)
VORLIX_PYTHON_VISIT(DorvanWaveformVectorData)
VORLIX_PYTHON_VISIT(CoreTriggerSample)
VORLIX_PYTHON_VISIT(CoreCounterSample)
VORLIX_PYTHON_VISIT(CoreImpedanceSample)
VORLIX_PYTHON_VISIT(CoreVectorData)
VORLIX_PYTHON_VISIT(CoreAsyncReply)
VORLIX_PYTHON_VISIT(CoreAdvisorWave)
VORLIX_PYTHON_VISIT(CoreSpectrumWave)
VORLIX_PYTHON_VISIT(CoreSweeperWave)
VORLIX_PYTHON_VISIT(CoreTreeChange)
VORLIX_PYTHON_VISIT(CoreScopeWave)
VORLIX_PYTHON_VISIT(CorePwaWave)
VORLIX_PYTHON_VISIT(CoreComplex)
VORLIX_PYTHON_VISIT(CoreDouble)
VORLIX_PYTHON_VISIT(CoreDioSample)
VORLIX_PYTHON_VISIT(CoreAuxInSample)
VORLIX_PYTHON_VISIT(CoreDemodSample)
VORLIX_PYTHON_VISIT(uint64_t)
VORLIX_PYTHON_VISIT(CoreInteger)
VORLIX_PYTHON_VISIT(std::string)
VORLIX_PYTHON_VISIT(CoreString)
#undef VORLIX_PYTHON_VISIT

void PythonVisitor::visit(const QzNodeNone&) { result = py::list(); }

py::object nodeToPython(const QzNode& node, bool debug) { return std::move(PythonVisitor(node, debug).result); }

}  // namespace vorlix
