// The program's timing-relevant elements and the control-flow links between them,
// recorded while the program is evaluated, for the timing analysis and the
// ".timing" section. The recording operations are complete; delays and the JSON
// texts are a stand-in so far (the texts are empty objects). One per Compiler,
// used by its thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorlix::compiler {

struct DeviceConstants;

// The kinds of recorded elements.
namespace element_type {
inline constexpr int32_t inst = 0;  // an expression or call that lays down instructions
inline constexpr int32_t cond = 1;  // the head of a control statement
inline constexpr int32_t func = 2;  // a call of a function of the program
inline constexpr int32_t start = 3;
inline constexpr int32_t end = 4;
inline constexpr int32_t join = 5;  // where the branches of a statement meet
}  // namespace element_type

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
};

class TimingGraph {
 public:
  explicit TimingGraph(const DeviceConstants& constants);

  // Unless suspended: stores a copy unless an element with the same id is stored.
  void addUnique(const Element& element);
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

  std::string toJson() const;
  std::string toJsonSection() const;

  const std::vector<Element>& elements() const noexcept { return elements_; }
  const std::vector<Link>& links() const noexcept { return links_; }
  const std::vector<Link>& openLinks() const noexcept { return openLinks_; }

 private:
  // Counts the links of one list by an end, so a search that would find nothing
  // is skipped and one that finds something stops at the last match.
  using LinkCount = std::unordered_map<int32_t, size_t>;
  static void count(LinkCount& counts, int32_t id);
  static void uncount(LinkCount& counts, int32_t id);
  void openLink(const Link& link);
  // Rebuilds the indexes from the lists.
  void reindex();

  [[maybe_unused]] const DeviceConstants* constants_;
  std::vector<Element> elements_;
  std::vector<Link> links_;      // completed, in order of completion
  std::vector<Link> openLinks_;  // a stack, newest last
  std::unordered_set<int32_t> storedIds_;  // ids of elements_
  LinkCount linksByTarget_;                // of links_
  LinkCount openLinksBySource_;            // of openLinks_
  int32_t suspended_ = 0;
};

}  // namespace vorlix::compiler
