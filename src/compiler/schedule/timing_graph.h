// The program's timing-relevant elements and the control-flow links between them,
// recorded while the program is evaluated; the timing analysis stores the
// simulated delay of each link, and the graph is written as JSON text (printed on
// request and stored as the ".timing" section). One per Compiler, used by its
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <vector>

namespace vorlix::compiler {

struct DeviceConstants;

// The kinds of recorded elements.
namespace element_type {
enum ElementType : int32_t {
  inst = 0,  // an expression or call that lays down instructions
  cond = 1,  // the head of a control statement
  func = 2,  // a call of a function of the program
  start = 3,
  end = 4,
  join = 5,  // where the branches of a statement meet
};
}  // namespace element_type
using element_type::ElementType;

// The name of a type in the JSON text: "inst", "cond", "func", "start", "end",
// "join", and "none" for any other value.
const char* elementTypeName(int32_t type) noexcept;

// The time between two elements, in sequencer cycles.
struct Delay {
  enum Kind : int32_t {
    Exact = 0,
    Range = 1,        // between min and max
    Approximate = 2,  // about min
    AtLeast = 3,      // min or more
  };

  // The unset delay: not observed yet.
  Delay() = default;
  // Exactly `cycles`, never merged.
  explicit Delay(int64_t cycles) : min(cycles) {}
  Delay(int64_t min_, int64_t max_, int32_t kind_, int32_t count_) : min(min_), max(max_), kind(kind_), count(count_) {}

  // Takes in another observation of the same delay: an unobserved delay becomes
  // `other`; a different one widens this into a Range (an AtLeast when either is
  // one, keeping max). False once this has been merged five times: the caller
  // stops observing it.
  bool merge(const Delay& other);

  bool operator==(const Delay&) const = default;

  int64_t min = -1;  // the lower bound for a Range; -1 while not observed
  int64_t max = 0;   // the upper bound of a Range, 0 otherwise
  int32_t kind = Exact;
  int32_t count = 0;  // observations merged into it
};

// The time text of `cycles` sequencer cycles of `clockPeriodPs` picoseconds:
// below 1000 ps the whole picoseconds and " ps" (negative values too), else three
// significant digits in the %g form with " ns", " us", " ms" or " s".
std::string timeText(int64_t cycles, int64_t clockPeriodPs);

// One recorded program element; its id comes from the thread's Element counter
// when it is constructed, whether it is recorded or not.
struct Element {
  // Type alone: empty code, scope "global", line 0.
  explicit Element(int32_t type);
  Element(int32_t type, std::string code, std::string scope, int32_t lineNr);

  int32_t id;
  int32_t type;  // 0 inst, 1 cond, 2 func, 3 start, 4 end, 5 join
  std::string code;
  std::string scope;
  int32_t lineNr;
};

// A control-flow edge; its id comes from the thread's link counter.
struct Link {
  int32_t id = 0;
  int32_t source = 0;
  int32_t target = 0;  // 0 while open
  std::string label;
  bool never = false;  // a branch that cannot be taken
  // Unset until the timing analysis observes it; last, so that a link written
  // as {id, source, target, label, never} stays valid.
  Delay delay;
};

class TimingGraph {
 public:
  explicit TimingGraph(const DeviceConstants& constants);
  ~TimingGraph();
  TimingGraph(TimingGraph&&) noexcept;
  TimingGraph& operator=(TimingGraph&&) noexcept;

  // Unless suspended: stores a copy unless an element with the same id is stored.
  void addUnique(const Element& element);
  // Room for that many more elements and links, taken at once: a long program's
  // graph then grows without copying itself to ever larger storage.
  void reserve(size_t moreElements, size_t moreLinks);
  // Unless suspended: opens a link from the element and returns its id (0 when
  // suspended).
  int32_t addLink(const Element& source, const std::string& label, bool never);
  // Unless suspended: the newest open link ends at the element, takes the flag
  // and is completed. Nothing without an open link.
  void closeLink(const Element& target, bool never);
  // addUnique, then addLink with an empty label.
  void addAndOpen(const Element& element);
  // Unless suspended, and unless the id lies above the newest element's: removes
  // the element, drops the open links leaving it and reopens the links into it.
  void removeElement(int32_t id);
  // Removes every element whose scope contains the text, bridging a link that
  // leaves it to the links that enter it.
  void removeByScope(const std::string& text);
  // Labels the link with that id, open or completed.
  void setLabel(int32_t linkId, const std::string& label);
  // Recording stops while suspended; resume never goes below zero.
  void suspend() { ++suspended_; }
  void resume() {
    if (suspended_ > 0) --suspended_;
  }

  // Stores a simulated delay between two elements: in the first completed link
  // from `from` to `to`, else in the last link of a path of links between them
  // (found forward in link order, then backward), whose earlier links get a zero
  // delay. False when the link has now been observed five times or no path
  // joins the two: the simulation stops following this path.
  bool recordDelay(int32_t from, int32_t to, const Delay& delay);

  // The graph as JSON text with members "elements" and "links", every value a
  // string, "links" written as "" when no link is completed; ends in a line
  // break. toJson indents by four blanks; toJsonSection (the ".timing" section)
  // is compact.
  std::string toJson() const;
  std::string toJsonSection() const;

  const std::vector<Element>& elements() const noexcept { return elements_; }
  const std::vector<Link>& links() const noexcept { return links_; }
  const std::vector<Link>& openLinks() const noexcept { return openLinks_; }

 private:
  // The ids of the stored elements, and the links of each list counted by an
  // end, so that a search that would find nothing is skipped and one that finds
  // something stops at the last match (timing_graph.cpp).
  struct Indexes;
  void openLink(const Link& link);
  // Rebuilds the indexes from the lists.
  void reindex();

  const DeviceConstants* constants_;  // its cycle duration times the delays
  std::vector<Element> elements_;
  std::vector<Link> links_;      // completed, in order of completion
  std::vector<Link> openLinks_;  // a stack, newest last
  std::unique_ptr<Indexes> indexes_;
  int32_t suspended_ = 0;
};

}  // namespace vorlix::compiler
