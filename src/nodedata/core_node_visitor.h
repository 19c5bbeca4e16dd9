// Double dispatch over the node data classes: every consumer of node data (the
// Python conversion, the C module events, the savers, the modules) derives from
// CoreNodeVisitor, and QzNode::accept calls the visit of the node's own class.
#pragma once

#include <cstdint>
#include <string>

namespace vorlix {

// Declarations are enough here because the visit signatures only take references. A visitor that
// reads a node's chunks or samples must include the defining headers itself.
template <class T>
class qzData;
class QzNodeNone;

struct CoreDouble;
struct CoreInteger;
struct CoreComplex;
struct CoreDemodSample;
struct CoreAuxInSample;
struct CoreDioSample;
struct CoreCounterSample;
struct CoreTriggerSample;
struct CoreImpedanceSample;
struct CoreAsyncReply;
struct CoreTreeChange;
struct CoreString;
// The class and struct keywords here should match the definitions, as some compilers warn about a
// mismatch.
class CoreScopeWave;
class CorePwaWave;
class CoreSweeperWave;
class CoreSpectrumWave;
class CoreAdvisorWave;
class CoreVectorData;
class DorvanWaveformVectorData;
class DorvanResultLoggerVectorData;
class DorvanScopeVectorData;
class DorvanDemodulatorVectorData;

// The static type of the node passed to visit selects the overload. As all overloads are pure,
// adding an element type stops every concrete visitor from compiling until it handles the new
// type. A derived class that declares some visit overloads hides the rest for calls made through
// its own type.
class CoreNodeVisitor {
 public:
  // Lets a visitor be destroyed through a CoreNodeVisitor pointer.
  virtual ~CoreNodeVisitor() = default;

  // Adding or reordering overloads can change the virtual table layout, so code built against this
  // header has to be rebuilt together. Nodes arrive as const, so a visitor that wants changed data
  // must work on a copy.
  virtual void visit(const qzData<DorvanDemodulatorVectorData>& node) = 0;   // 1
  virtual void visit(const qzData<DorvanScopeVectorData>& node) = 0;         // 2
  virtual void visit(const qzData<DorvanResultLoggerVectorData>& node) = 0;  // 3
  virtual void visit(const qzData<DorvanWaveformVectorData>& node) = 0;      // 4
  virtual void visit(const qzData<CoreTriggerSample>& node) = 0;             // 5
  virtual void visit(const qzData<CoreCounterSample>& node) = 0;             // 6
  virtual void visit(const qzData<CoreImpedanceSample>& node) = 0;           // 7
  virtual void visit(const qzData<CoreVectorData>& node) = 0;                // 8
  virtual void visit(const qzData<CoreAsyncReply>& node) = 0;                // 9
  virtual void visit(const qzData<CoreAdvisorWave>& node) = 0;               // 10
  virtual void visit(const qzData<CoreSpectrumWave>& node) = 0;              // 11
  virtual void visit(const qzData<CoreSweeperWave>& node) = 0;               // 12
  virtual void visit(const qzData<CoreTreeChange>& node) = 0;                // 13
  virtual void visit(const qzData<CoreScopeWave>& node) = 0;                 // 14
  virtual void visit(const qzData<CorePwaWave>& node) = 0;                   // 15
  virtual void visit(const qzData<CoreComplex>& node) = 0;                   // 16
  virtual void visit(const qzData<CoreDouble>& node) = 0;                    // 17
  virtual void visit(const qzData<CoreDioSample>& node) = 0;                 // 18
  virtual void visit(const qzData<CoreAuxInSample>& node) = 0;               // 19
  virtual void visit(const qzData<CoreDemodSample>& node) = 0;               // 20
  // Plain unsigned values; no node of this type is ever created.
  virtual void visit(const qzData<uint64_t>& node) = 0;                      // 21
  virtual void visit(const qzData<CoreInteger>& node) = 0;                   // 22
  // Elements are bare strings without a timestamp, unlike CoreString, which pairs its bytes with
  // one.
  virtual void visit(const qzData<std::string>& node) = 0;                   // 23
  virtual void visit(const qzData<CoreString>& node) = 0;                    // 24
  // Not an instance of qzData, hence an overload outside the template pattern.
  virtual void visit(const QzNodeNone& node) = 0;                            // 25
};

}  // namespace vorlix
