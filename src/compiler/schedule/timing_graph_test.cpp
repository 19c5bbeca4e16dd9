#include "compiler/schedule/timing_graph.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorlix::compiler
