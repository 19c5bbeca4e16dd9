// Stand-in for the timing graph: elements are kept, links and delays are not yet
// recorded, and the JSON texts are empty objects.
#include "compiler/schedule/timing_graph.h"

#include <algorithm>

#include "compiler/frame/compiler_thread_state.h"

namespace vorlix::compiler {

Element::Element(int32_t type_) : Element(type_, std::string(), "global", 0) {}

Element::Element(int32_t type_, std::string name_, std::string scope_, int32_t line_)
    : id(compilerThreadState().elementIdCounter++),
      type(type_),
      name(std::move(name_)),
      scope(std::move(scope_)),
      line(line_) {}

TimingGraph::TimingGraph(const DeviceConstants& constants) : constants_(&constants) {}

void TimingGraph::addUnique(const Element& element) {
  const bool stored = std::any_of(elements_.begin(), elements_.end(),
                                  [&element](const Element& e) { return e.id == element.id; });
  if (!stored) {
    elements_.push_back(element);
  }
}

void TimingGraph::addUniqueAndLink(const Element& element) { addUnique(element); }

void TimingGraph::addElement(const Element& /*element*/, int32_t /*neverFlag*/) {}

void TimingGraph::removeByName(const std::string& text) {
  std::erase_if(elements_, [&text](const Element& e) { return e.scope.find(text) != std::string::npos; });
}

std::string TimingGraph::toJson() const { return "{}"; }

std::string TimingGraph::toJsonSection() const { return "{}"; }

}  // namespace vorlix::compiler
