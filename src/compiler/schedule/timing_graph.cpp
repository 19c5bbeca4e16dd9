// The recording side of the timing graph. Delays and the JSON texts are a
// stand-in: the texts are empty objects.
#include "compiler/schedule/timing_graph.h"

#include <algorithm>

#include "compiler/frame/compiler_thread_state.h"

namespace vorlix::compiler {

Element::Element(int32_t type_) : Element(type_, std::string(), "global", 0) {}

Element::Element(int32_t type_, std::string code_, std::string scope_, int32_t lineNr_)
    : id(compilerThreadState().elementIdCounter++),
      type(type_),
      code(std::move(code_)),
      scope(std::move(scope_)),
      lineNr(lineNr_) {}

TimingGraph::TimingGraph(const DeviceConstants& constants) : constants_(&constants) {}

void TimingGraph::addUnique(const Element& element) {
  if (suspended_ > 0) {
    return;
  }
  const bool stored = std::any_of(elements_.begin(), elements_.end(),
                                  [&element](const Element& e) { return e.id == element.id; });
  if (!stored) {
    elements_.push_back(element);
  }
}

int32_t TimingGraph::addLink(const Element& source, const std::string& label, bool never) {
  if (suspended_ > 0) {
    return 0;
  }
  Link link;
  // Ids start at 1, so the 0 of a suspended addLink never names a link.
  link.id = ++compilerThreadState().linkCounter;
  link.source = source.id;
  link.label = label;
  link.never = never;
  openLinks_.push_back(link);
  return link.id;
}

void TimingGraph::closeLink(const Element& target, bool never) {
  if (suspended_ > 0 || openLinks_.empty()) {
    return;
  }
  Link link = openLinks_.back();
  openLinks_.pop_back();
  link.target = target.id;
  link.never = link.never || never;
  links_.push_back(link);
}

void TimingGraph::addAndOpen(const Element& element) {
  addUnique(element);
  addLink(element, "", false);
}

void TimingGraph::removeElement(int32_t id) {
  if (suspended_ > 0 || elements_.empty() || id > elements_.back().id) {
    return;
  }
  const auto found =
      std::find_if(elements_.rbegin(), elements_.rend(), [id](const Element& e) { return e.id == id; });
  if (found != elements_.rend()) {
    elements_.erase(std::next(found).base());
  }
  std::erase_if(openLinks_, [id](const Link& link) { return link.source == id; });
  for (size_t i = links_.size(); i-- > 0;) {
    if (links_[i].target == id) {
      Link reopened = links_[i];
      reopened.target = 0;
      openLinks_.push_back(reopened);
      links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void TimingGraph::removeByScope(const std::string& text) {
  for (;;) {
    const auto found = std::find_if(elements_.begin(), elements_.end(),
                                    [&text](const Element& e) { return e.scope.find(text) != std::string::npos; });
    if (found == elements_.end()) {
      return;
    }
    const int32_t id = found->id;
    for (size_t q = 0; q < links_.size();) {
      const bool entered = std::any_of(links_.begin(), links_.end(), [id](const Link& l) { return l.target == id; });
      if (links_[q].source != id || !entered) {
        ++q;
        continue;
      }
      const int32_t target = links_[q].target;
      for (Link& link : links_) {
        if (link.target == id) {
          link.target = target;
        }
      }
      links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(q));
      q = 0;
    }
    elements_.erase(found);
  }
}

void TimingGraph::setLabel(int32_t linkId, const std::string& label) {
  if (linkId == 0) {
    return;
  }
  for (std::vector<Link>* list : {&links_, &openLinks_}) {
    for (Link& link : *list) {
      if (link.id == linkId) {
        link.label = label;
      }
    }
  }
}

std::string TimingGraph::toJson() const { return "{}"; }

std::string TimingGraph::toJsonSection() const { return "{}"; }

}  // namespace vorlix::compiler
