#include "compiler/schedule/timing_graph.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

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

namespace {

// Numbers by element id, 0 meaning none. Ids are handed out in sequence on a
// thread, so the ids one graph meets lie close together: they index a table from
// the first id met, grown as the ids go up. An id below that one, or far above
// the table (another compiler's run on the thread in between), goes to a hash
// table instead, so the table never holds much more than the graph.
class IdTable {
 public:
  uint32_t get(int32_t id) const {
    if (const size_t offset = offsetOf(id); offset < dense_.size()) {
      return dense_[offset];
    }
    const auto found = sparse_.find(id);
    return found == sparse_.end() ? 0 : found->second;
  }

  // The number of the id, made 0 when the id has none.
  uint32_t& at(int32_t id) {
    if (dense_.empty() && sparse_.empty()) {
      base_ = id;
    }
    const size_t offset = offsetOf(id);
    if (offset < dense_.size()) {
      return dense_[offset];
    }
    if (offset != kOutside && offset < 2 * dense_.size() + kGrowthFrom) {
      dense_.resize(offset + 1);
      return dense_[offset];
    }
    return sparse_[id];
  }

  // The number of the id, which then has none.
  uint32_t take(int32_t id) {
    if (const size_t offset = offsetOf(id); offset < dense_.size()) {
      return std::exchange(dense_[offset], 0);
    }
    const auto found = sparse_.find(id);
    if (found == sparse_.end()) {
      return 0;
    }
    const uint32_t value = found->second;
    sparse_.erase(found);
    return value;
  }

  void clear() {
    dense_.clear();
    sparse_.clear();
  }

 private:
  static constexpr size_t kOutside = std::numeric_limits<size_t>::max();
  static constexpr size_t kGrowthFrom = 4096;

  size_t offsetOf(int32_t id) const {
    return id < base_ ? kOutside : static_cast<size_t>(static_cast<int64_t>(id) - base_);
  }

  int32_t base_ = 0;
  std::vector<uint32_t> dense_;
  boost::unordered_flat_map<int32_t, uint32_t> sparse_;
};

void count(IdTable& counts, int32_t id) { ++counts.at(id); }

void uncount(IdTable& counts, int32_t id) {
  if (counts.get(id) > 0 && --counts.at(id) == 0) {
    counts.take(id);
  }
}

}  // namespace

struct TimingGraph::Indexes {
  IdTable storedIds;          // 1 for the ids of elements_
  IdTable linksByTarget;      // of links_
  IdTable openLinksBySource;  // of openLinks_
};

TimingGraph::TimingGraph(const DeviceConstants& constants)
    : constants_(&constants), indexes_(std::make_unique<Indexes>()) {}
TimingGraph::~TimingGraph() = default;
TimingGraph::TimingGraph(TimingGraph&&) noexcept = default;
TimingGraph& TimingGraph::operator=(TimingGraph&&) noexcept = default;

void TimingGraph::openLink(const Link& link) {
  openLinks_.push_back(link);
  count(indexes_->openLinksBySource, link.source);
}

void TimingGraph::reindex() {
  indexes_->storedIds.clear();
  indexes_->linksByTarget.clear();
  indexes_->openLinksBySource.clear();
  for (const Element& element : elements_) {
    indexes_->storedIds.at(element.id) = 1;
  }
  for (const Link& link : links_) {
    count(indexes_->linksByTarget, link.target);
  }
  for (const Link& link : openLinks_) {
    count(indexes_->openLinksBySource, link.source);
  }
}

void TimingGraph::reserve(size_t moreElements, size_t moreLinks) {
  elements_.reserve(elements_.size() + moreElements);
  links_.reserve(links_.size() + moreLinks);
}

void TimingGraph::addUnique(const Element& element) {
  if (suspended_ > 0) {
    return;
  }
  if (uint32_t& stored = indexes_->storedIds.at(element.id); stored == 0) {
    stored = 1;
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
  openLink(link);
  return link.id;
}

void TimingGraph::closeLink(const Element& target, bool never) {
  if (suspended_ > 0 || openLinks_.empty()) {
    return;
  }
  Link link = std::move(openLinks_.back());
  openLinks_.pop_back();
  uncount(indexes_->openLinksBySource, link.source);
  link.target = target.id;
  link.never = link.never || never;
  count(indexes_->linksByTarget, link.target);
  links_.push_back(std::move(link));
}

void TimingGraph::addAndOpen(const Element& element) {
  addUnique(element);
  addLink(element, "", false);
}

// The element and the links are searched from the newest end: the evaluator
// removes what it recorded last, so a removal costs what was recorded since.
void TimingGraph::removeElement(int32_t id) {
  if (suspended_ > 0 || elements_.empty() || id > elements_.back().id) {
    return;
  }
  if (indexes_->storedIds.take(id) > 0) {
    const auto found =
        std::find_if(elements_.rbegin(), elements_.rend(), [id](const Element& e) { return e.id == id; });
    elements_.erase(std::next(found).base());
  }
  if (indexes_->openLinksBySource.take(id) > 0) {
    std::erase_if(openLinks_, [id](const Link& link) { return link.source == id; });
  }
  size_t remaining = indexes_->linksByTarget.take(id);
  for (size_t i = links_.size(); remaining > 0 && i-- > 0;) {
    if (links_[i].target == id) {
      Link reopened = std::move(links_[i]);
      reopened.target = 0;
      links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
      openLink(reopened);
      --remaining;
    }
  }
}

// Each removed element that links enter hands them to the target of its first
// link out, which goes; its later links out stay. A link out that returns to the
// element itself only goes, and the next one is tried while links still enter.
// Links are marked gone and dropped together at the end, and the links into an
// element are found through a list per element, so the cost stays near the
// number of links.
void TimingGraph::removeByScope(const std::string& text) {
  const auto removed = [&text](const Element& e) { return e.scope.find(text) != std::string::npos; };
  if (std::none_of(elements_.begin(), elements_.end(), removed)) {
    return;
  }
  std::unordered_map<int32_t, std::vector<size_t>> entering;  // may list gone links
  std::unordered_map<int32_t, std::vector<size_t>> leaving;   // in list order
  std::unordered_map<int32_t, size_t> enteringCount;          // of the links not gone
  for (size_t i = 0; i < links_.size(); ++i) {
    entering[links_[i].target].push_back(i);
    leaving[links_[i].source].push_back(i);
    ++enteringCount[links_[i].target];
  }
  std::vector<bool> gone(links_.size(), false);
  const auto drop = [&](size_t i) {
    gone[i] = true;
    --enteringCount[links_[i].target];
  };

  for (const Element& element : elements_) {
    if (!removed(element)) {
      continue;
    }
    const int32_t id = element.id;
    for (const size_t out : leaving[id]) {
      if (enteringCount[id] == 0) {
        break;
      }
      if (gone[out]) {
        continue;
      }
      const int32_t target = links_[out].target;
      if (target == id) {
        drop(out);
        continue;
      }
      std::vector<size_t> handed = std::move(entering[id]);
      entering.erase(id);
      for (const size_t in : handed) {
        links_[in].target = target;
      }
      enteringCount[target] += enteringCount[id];
      enteringCount[id] = 0;
      std::vector<size_t>& into = entering[target];
      if (into.size() < handed.size()) {
        into.swap(handed);
      }
      into.insert(into.end(), handed.begin(), handed.end());
      drop(out);
      break;
    }
  }

  size_t kept = 0;
  for (size_t i = 0; i < links_.size(); ++i) {
    if (!gone[i]) {
      if (kept != i) {
        links_[kept] = std::move(links_[i]);
      }
      ++kept;
    }
  }
  links_.resize(kept);
  std::erase_if(elements_, removed);
  reindex();
}

// Link ids are unique: the newest of the two lists' ends holds the link the
// evaluator has just made.
void TimingGraph::setLabel(int32_t linkId, const std::string& label) {
  if (linkId == 0) {
    return;
  }
  for (std::vector<Link>* list : {&openLinks_, &links_}) {
    for (auto link = list->rbegin(); link != list->rend(); ++link) {
      if (link->id == linkId) {
        link->label = label;
        return;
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
  // Compared in floating point, so no delay however long overflows.
  const double value = static_cast<double>(cycles) * static_cast<double>(clockPeriodPs);
  if (value < 1e3) {
    return std::to_string(cycles * clockPeriodPs) + " ps";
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

