#include "compiler/schedule/timing_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {
namespace {

// "source>target label" for each link; "never" marks a link that cannot be taken.
std::vector<std::string> describe(const std::vector<Link>& links, const std::vector<Element>& named, bool open) {
  const auto name = [&named](int32_t id) -> std::string {
    for (const Element& element : named) {
      if (element.id == id) return element.code;
    }
    return "?";
  };
  std::vector<std::string> texts;
  for (const Link& link : links) {
    if (open) {
      EXPECT_EQ(link.target, 0);
    }
    texts.push_back(name(link.source) + ">" + (open ? std::string("open") : name(link.target)) +
                    (link.label.empty() ? "" : " " + link.label) +
                    (link.never ? " never" : ""));
  }
  return texts;
}

class TimingGraphTest : public ::testing::Test {
 protected:
  Element element(const std::string& code, const std::string& scope = "global") {
    named.emplace_back(0, code, scope, 1);
    return named.back();
  }

  std::vector<std::string> links() const { return describe(graph.links(), named, false); }
  std::vector<std::string> open() const { return describe(graph.openLinks(), named, true); }

  DeviceConstants constants = getDeviceConstants(AwgDeviceType::VeskLI);
  TimingGraph graph{constants};
  std::vector<Element> named;
};

TEST_F(TimingGraphTest, ElementsChainThroughOpenLinks) {
  const Element a = element("a");
  const Element b = element("b");
  graph.addAndOpen(a);
  graph.closeLink(b, true);
  graph.addAndOpen(b);
  graph.addUnique(b);
  EXPECT_EQ(graph.elements().size(), 2U);
  EXPECT_EQ(links(), std::vector<std::string>{"a>b never"});
  EXPECT_EQ(open(), std::vector<std::string>{"b>open"});
}

TEST_F(TimingGraphTest, SuspendedRecordingRecordsNothing) {
  const Element a = element("a");
  graph.suspend();
  graph.suspend();
  graph.resume();
  EXPECT_EQ(graph.addLink(a, "x", false), 0);
  graph.addUnique(a);
  graph.resume();
  graph.resume();  // never below zero
  EXPECT_TRUE(graph.elements().empty());
  EXPECT_NE(graph.addLink(a, "x", false), 0);
  EXPECT_EQ(open(), std::vector<std::string>{"a>open x"});
}

// A removed element hands the links into it to the next element recorded.
TEST_F(TimingGraphTest, RemovingAnElementReopensTheLinksIntoIt) {
  const Element a = element("a");
  const Element condition = element("condition");
  const Element head = element("head");
  graph.addAndOpen(a);
  graph.closeLink(condition, false);
  graph.addAndOpen(condition);
  graph.removeElement(condition.id);
  EXPECT_TRUE(links().empty());
  EXPECT_EQ(open(), std::vector<std::string>{"a>open"});
  graph.closeLink(head, false);
  EXPECT_EQ(links(), std::vector<std::string>{"a>head"});
  // An id above the newest element's changes nothing.
  graph.addUnique(head);
  graph.removeElement(head.id + 100);
  EXPECT_EQ(graph.elements().size(), 2U);
}

TEST_F(TimingGraphTest, RemovingByScopeBridgesTheLinks) {
  const Element a = element("a");
  const Element b = element("b");
  const Element inner = element("inner", "global:if-args");
  const Element c = element("c");
  for (const Element& e : {a, b, inner, c}) graph.addUnique(e);
  graph.addLink(a, "", false);
  graph.closeLink(inner, false);
  graph.addLink(b, "", false);
  graph.closeLink(inner, false);
  graph.addLink(inner, "", false);
  graph.closeLink(c, false);
  graph.removeByScope("-args");
  EXPECT_EQ(links(), (std::vector<std::string>{"a>c", "b>c"}));
  EXPECT_EQ(graph.elements().size(), 3U);
}

// A case link is labelled while it is still open.
TEST_F(TimingGraphTest, LabelsReachOpenAndCompletedLinks) {
  const Element a = element("a");
  const Element b = element("b");
  const int32_t first = graph.addLink(a, "", false);
  graph.closeLink(b, false);
  const int32_t second = graph.addLink(a, "", false);
  graph.setLabel(first, "case 1");
  graph.setLabel(second, "default");
  graph.setLabel(0, "nothing");
  EXPECT_EQ(links(), std::vector<std::string>{"a>b case 1"});
  EXPECT_EQ(open(), std::vector<std::string>{"a>open default"});
}

// The 0 that a suspended addLink returns never names a link, not even the first
// link of a thread.
TEST_F(TimingGraphTest, NoLinkHasTheIdOfASuspendedOne) {
  std::thread([this] {
    const Element a = element("a");
    const Element b = element("b");
    const int32_t first = graph.addLink(a, "", false);
    graph.closeLink(b, false);
    graph.suspend();
    const int32_t none = graph.addLink(a, "", false);
    graph.resume();
    EXPECT_EQ(none, 0);
    EXPECT_NE(first, none);
    graph.setLabel(none, "case 1");
    EXPECT_EQ(links(), std::vector<std::string>{"a>b"});
  }).join();
}


// The recording operations as plain walks over the three lists, to hold the graph
// to: whatever it keeps to find things faster must not change what it records.
class WalkingGraph {
 public:
  void addUnique(const Element& element) {
    if (suspended_ == 0 &&
        std::none_of(elements.begin(), elements.end(), [&](const Element& e) { return e.id == element.id; })) {
      elements.push_back(element);
    }
  }
  void addLink(int32_t id, const Element& source, const std::string& label, bool never) {
    if (suspended_ == 0) {
      open.push_back(Link{id, source.id, 0, label, never});
    }
  }
  void closeLink(const Element& target, bool never) {
    if (suspended_ > 0 || open.empty()) return;
    Link link = open.back();
    open.pop_back();
    link.target = target.id;
    link.never = link.never || never;
    links.push_back(link);
  }
  void removeElement(int32_t id) {
    if (suspended_ > 0 || elements.empty() || id > elements.back().id) return;
    for (size_t i = elements.size(); i-- > 0;) {
      if (elements[i].id == id) {
        elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    std::erase_if(open, [id](const Link& link) { return link.source == id; });
    for (size_t i = links.size(); i-- > 0;) {
      if (links[i].target == id) {
        Link reopened = links[i];
        reopened.target = 0;
        open.push_back(reopened);
        links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  void removeByScope(const std::string& text) {
    for (;;) {
      const auto found = std::find_if(elements.begin(), elements.end(),
                                      [&](const Element& e) { return e.scope.find(text) != std::string::npos; });
      if (found == elements.end()) return;
      const int32_t id = found->id;
      for (size_t q = 0; q < links.size();) {
        const bool entered = std::any_of(links.begin(), links.end(), [id](const Link& l) { return l.target == id; });
        if (links[q].source != id || !entered) {
          ++q;
          continue;
        }
        const int32_t target = links[q].target;
        for (Link& link : links) {
          if (link.target == id) link.target = target;
        }
        links.erase(links.begin() + static_cast<std::ptrdiff_t>(q));
        q = 0;
      }
      elements.erase(found);
    }
  }
  void setLabel(int32_t id, const std::string& label) {
    for (std::vector<Link>* list : {&links, &open}) {
      for (Link& link : *list) {
        if (id != 0 && link.id == id) link.label = label;
      }
    }
  }
  void suspend() { ++suspended_; }
  void resume() { suspended_ = std::max(0, suspended_ - 1); }

  std::vector<Element> elements;
  std::vector<Link> links;
  std::vector<Link> open;

 private:
  int32_t suspended_ = 0;
};

std::string listed(const std::vector<Link>& links) {
  std::string text;
  for (const Link& link : links) {
    text += std::to_string(link.id) + ":" + std::to_string(link.source) + ">" + std::to_string(link.target) + " " +
            link.label + (link.never ? " never" : "") + "; ";
  }
  return text;
}

std::string listed(const std::vector<Element>& elements) {
  std::string text;
  for (const Element& element : elements) text += std::to_string(element.id) + " ";
  return text;
}

// Random sequences of what the evaluator does: elements recorded late, removed
// twice, never recorded or removed long after; links closed, reopened and
// labelled while open or completed, links that return to their element;
// recording suspended on the way; removals by scope, and recording after them.
TEST_F(TimingGraphTest, RecordsWhatPlainWalksRecord) {
  std::mt19937 random(7);
  const auto pick = [&random](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  for (int round = 0; round < 40; ++round) {
    TimingGraph tested(constants);
    WalkingGraph walked;
    std::vector<Element> pool;
    std::vector<int32_t> linkIds = {0, 1 << 30};
    for (int step = 0; step < 400; ++step) {
      if (pool.empty() || pick(4) == 0) {
        pool.emplace_back(static_cast<int32_t>(pick(6)), "e", pick(3) == 0 ? "global:if-args" : "global", step);
      }
      // Mostly the newest elements, as the evaluator does, sometimes any.
      const Element& element = pool[pick(3) == 0 ? pick(pool.size()) : pool.size() - 1 - pick(std::min<size_t>(pool.size(), 3))];
      const bool never = pick(2) == 0;
      switch (pick(10)) {
        case 0:
        case 1:
          tested.addUnique(element);
          walked.addUnique(element);
          break;
        case 2:
        case 3: {
          const std::string label = pick(2) == 0 ? "" : "true";
          const int32_t id = tested.addLink(element, label, never);
          walked.addLink(id, element, label, never);
          linkIds.push_back(id);
          break;
        }
        case 4:
        case 5:
          tested.closeLink(element, never);
          walked.closeLink(element, never);
          break;
        case 6:
        case 7: {
          const int32_t id = pick(8) == 0 ? -1 : element.id;
          tested.removeElement(id);
          walked.removeElement(id);
          break;
        }
        case 8: {
          const int32_t id = linkIds[pick(linkIds.size())];
          tested.setLabel(id, "case " + std::to_string(step));
          walked.setLabel(id, "case " + std::to_string(step));
          break;
        }
        default:
          switch (pick(3)) {
            case 0:
              tested.suspend();
              walked.suspend();
              break;
            case 1:
              tested.resume();
              walked.resume();
              break;
            default:
              tested.removeByScope("-args");
              walked.removeByScope("-args");
          }
      }
      ASSERT_EQ(listed(tested.elements()), listed(walked.elements)) << "round " << round << " step " << step;
      ASSERT_EQ(listed(tested.links()), listed(walked.links)) << "round " << round << " step " << step;
      ASSERT_EQ(listed(tested.openLinks()), listed(walked.open)) << "round " << round << " step " << step;
    }
  }
}

}  // namespace
}  // namespace vorlix::compiler
