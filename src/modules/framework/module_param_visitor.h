// Double dispatch over the module parameter classes: ModuleParam::accept calls the
// visit that takes the parameter's own class. The queued parameter writes use it
// to pick the write for the pair of parameter class and value kind.
#pragma once

#include <cstdint>

namespace vorlix {

class ModuleParam;
class ModuleParamDouble;
class ModuleParamInt;
class ModuleParamString;
class ModuleParamCoreAdvisorWave;
template <class T>
class ModuleParamVector;

namespace detail {

// Nothing is deleted through this interface.
class ModuleParamVisitor {
 public:
  virtual void visit(ModuleParamVector<double>& param) = 0;
  virtual void visit(ModuleParamVector<float>& param) = 0;
  virtual void visit(ModuleParamVector<uint64_t>& param) = 0;
  virtual void visit(ModuleParamVector<uint32_t>& param) = 0;
  virtual void visit(ModuleParamVector<uint16_t>& param) = 0;
  virtual void visit(ModuleParamVector<uint8_t>& param) = 0;
  virtual void visit(ModuleParamCoreAdvisorWave& param) = 0;
  virtual void visit(ModuleParamString& param) = 0;
  virtual void visit(ModuleParamInt& param) = 0;
  virtual void visit(ModuleParamDouble& param) = 0;
  // Any parameter class without a visit of its own.
  virtual void visit(ModuleParam& param) = 0;

 protected:
  ~ModuleParamVisitor() = default;
};

}  // namespace detail
}  // namespace vorlix
