#include "compiler/schedule/timing_graph.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <sstream>

#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"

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

// The delays.

const char* elementTypeName(int32_t type) noexcept {
  switch (type) {
    case element_type::inst:
      return "inst";
    case element_type::cond:
      return "cond";
    case element_type::func:
      return "func";
    case element_type::start:
      return "start";
    case element_type::end:
      return "end";
    case element_type::join:
      return "join";
    default:
      return "none";
  }
}

bool Delay::merge(const Delay& other) {
  if (min == -1) {
    min = other.min;
    max = other.max;
    kind = other.kind;
    count = 1;
    return true;
  }
  if (kind != other.kind || min != other.min || max != other.max) {
    if (kind == AtLeast || other.kind == AtLeast) {
      kind = AtLeast;
    } else {
      kind = Range;
      max = std::max({min, max, other.min, other.max});
    }
    min = std::min(min, other.min);
  }
  ++count;
  return count < 5;
}

std::string timeText(int64_t cycles, int64_t clockPeriodPs) {
  const int64_t picoseconds = cycles * clockPeriodPs;
  const auto value = static_cast<double>(picoseconds);
  if (value < 1e3) {
    return std::to_string(picoseconds) + " ps";
  }
  struct Unit {
    double below;
    double scale;
    const char* name;
  };
  static constexpr Unit units[] = {{1e6, 1e3, " ns"}, {1e9, 1e6, " us"}, {1e12, 1e9, " ms"}};
  double scaled = value / 1e12;
  const char* name = " s";
  for (const Unit& unit : units) {
    if (value < unit.below) {
      scaled = value / unit.scale;
      name = unit.name;
      break;
    }
  }
  // The %.3g form of printf in the C locale, whatever the process's locale is.
  char digits[32];
  const auto written = std::to_chars(digits, digits + sizeof digits, scaled, std::chars_format::general, 3);
  return std::string(digits, written.ptr) + name;
}

namespace {

// The first completed link from `from` to `to`; with `skipNever` a link that
// cannot be taken is passed over.
Link* findLink(std::vector<Link>& links, int32_t from, int32_t to, bool skipNever) {
  for (Link& link : links) {
    if (link.source == from && link.target == to && !(skipNever && link.never)) {
      return &link;
    }
  }
  return nullptr;
}

}  // namespace

bool TimingGraph::recordDelay(int32_t from, int32_t to, const Delay& delay) {
  if (Link* direct = findLink(links_, from, to, false)) {
    return direct->delay.merge(delay);
  }

  // Walks from link to link starting at `from`, zeroing each link it follows,
  // until a link reaches `to`. After each step the scan starts again at the
  // first link (forward) or the newest (backward).
  std::vector<int32_t> visited;
  const auto walk = [&](bool forward) -> Link* {
    visited.assign(1, from);
    int32_t current = from;
    for (bool moved = true; moved;) {
      moved = false;
      for (size_t n = 0; n < links_.size(); ++n) {
        Link& link = links_[forward ? n : links_.size() - 1 - n];
        if (link.never || link.source != current) {
          continue;
        }
        if (link.target == to) {
          return &link;
        }
        if (std::find(visited.begin(), visited.end(), link.target) == visited.end()) {
          link.delay = Delay(0);
          visited.push_back(link.target);
          current = link.target;
          moved = true;
          break;
        }
      }
    }
    return nullptr;
  };

  if (Link* last = walk(true)) {
    return last->delay.merge(delay);
  }
  // The zeroed links of the failed walk become unobserved again.
  for (size_t i = 1; i < visited.size(); ++i) {
    recordDelay(visited[i - 1], visited[i], Delay());
  }
  if (Link* last = walk(false)) {
    return last->delay.merge(delay);
  }
  return false;
}

// The JSON texts.

namespace {

using boost::property_tree::ptree;

std::string delayText(const Delay& delay, int64_t clockPeriodPs) {
  switch (delay.kind) {
    case Delay::Exact:
      return timeText(delay.min, clockPeriodPs);
    case Delay::Range:
      return timeText(delay.min, clockPeriodPs) + ".." + timeText(delay.max, clockPeriodPs);
    case Delay::Approximate:
      return "~" + timeText(delay.min, clockPeriodPs);
    case Delay::AtLeast:
      return ">=" + timeText(delay.min, clockPeriodPs);
    default:
      return {};
  }
}

// Every value is a string: the writer quotes numbers and flags too. Numbers are
// converted here, so the global locale never groups their digits.
std::string writeJson(const std::vector<Element>& elements, const std::vector<Link>& links, int64_t clockPeriodPs,
                      bool pretty) {
  ptree elementArray;
  for (const Element& element : elements) {
    ptree item;
    item.put("id", std::to_string(element.id));
    item.put("code", element.code);
    item.put("lineNr", std::to_string(element.lineNr));
    item.put("type", std::string(elementTypeName(element.type)));
    item.put("scope", element.scope);
    elementArray.push_back({"", item});
  }
  ptree linkArray;
  for (const Link& link : links) {
    ptree item;
    item.put("source", std::to_string(link.source));
    item.put("target", std::to_string(link.target));
    if (link.delay.kind >= Delay::Exact && link.delay.kind <= Delay::AtLeast) {
      item.put("delay", delayText(link.delay, clockPeriodPs));
    }
    item.put("label", link.label);
    item.put("never", std::string(link.never || link.delay.min < 0 ? "true" : "false"));
    linkArray.push_back({"", item});
  }
  ptree root;
  root.add_child("elements", elementArray);
  root.add_child("links", linkArray);
  std::ostringstream text;
  boost::property_tree::write_json(text, root, pretty);
  return text.str();
}

}  // namespace

std::string TimingGraph::toJson() const { return writeJson(elements_, links_, constants_->clockPeriodPs, true); }

std::string TimingGraph::toJsonSection() const {
  return writeJson(elements_, links_, constants_->clockPeriodPs, false);
}

}  // namespace vorlix::compiler

