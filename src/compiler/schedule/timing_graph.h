// The program's timing-relevant elements recorded during evaluation, for the
// timing analysis and the ".timing" section. So far the graph keeps its elements
// only. One per Compiler, used by its thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlix::compiler {

struct DeviceConstants;

// One recorded program element; its id comes from the thread's Element counter.
struct Element {
  // Type alone: empty name, scope "global", line 0.
  explicit Element(int32_t type);
  Element(int32_t type, std::string name, std::string scope, int32_t line);

  int32_t id;
  int32_t type;  // 0 inst, 1 cond, 2 func, 3 start, 4 end, 5 join
  std::string name;
  std::string scope;
  int32_t line;
};

class TimingGraph {
 public:
  explicit TimingGraph(const DeviceConstants& constants);

  // Stores a copy unless an element with the same id is stored.
  void addUnique(const Element& element);
  // Stores the element and opens a link from it.
  void addUniqueAndLink(const Element& element);
  // Closes the most recently opened link at the element.
  void addElement(const Element& element, int32_t neverFlag);
  // Removes the elements whose scope name contains the text.
  void removeByName(const std::string& text);
  std::string toJson() const;
  std::string toJsonSection() const;

  const std::vector<Element>& elements() const noexcept { return elements_; }

 private:
  [[maybe_unused]] const DeviceConstants* constants_;
  std::vector<Element> elements_;
};

}  // namespace vorlix::compiler
