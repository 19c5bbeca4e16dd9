/*
 * Checks timing graph recording through its public calls: how links open, close, reopen and are
 * bridged, how delays merge and land on links, and which time and JSON texts result. A fixture
 * gives elements short codes, so that a list of links can be compared as texts such as "a>b
 * never". Ids come from counters of the running thread, so the tests that need exact ids or a
 * thread's first link run on a fresh thread and join it. The last test drives the graph and a
 * plain model through the same random operations and compares their lists after each step.
 */
#include "compiler/schedule/timing_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {
namespace {

// "source>target label" for each link; "never" marks a link that cannot be taken.
std::vector<std::string> describe(const std::vector<Link>& links, const std::vector<Element>& named, bool open) {
  // Searches from the front for the id; an element that is not in the list shows as "?", so a
  // wrong end fails the comparison instead of crashing.
  const auto name = [&named](int32_t id) -> std::string {
    for (const Element& element : named) {
      if (element.id == id) return element.code;
    }
    return "?";
  };
  std::vector<std::string> texts;
  for (const Link& link : links) {
    // An open link holds target 0, which is also the id of the first element made on a fresh
    // thread. Its target is therefore checked here and printed as "open", not looked up as a name.
    if (open) {
      EXPECT_EQ(link.target, 0);
    }
    texts.push_back(name(link.source) + ">" + (open ? std::string("open") : name(link.target)) +
                    (link.label.empty() ? "" : " " + link.label) +
                    (link.never ? " never" : ""));
  }
  return texts;
}

// Keeps the graph under test together with each element made for it, since an element may be used
// as a link end without being recorded in the graph.
class TimingGraphTest : public ::testing::Test {
 protected:
  // Returns a copy because a later call may reallocate the vector. The element takes its id from
  // the thread's counter here, so ids rise in the order of these calls, whatever order the graph
  // records them in.
  Element element(const std::string& code, const std::string& scope = "global") {
    named.emplace_back(0, code, scope, 1);
    return named.back();
  }

  std::vector<std::string> links() const { return describe(graph.links(), named, false); }
  std::vector<std::string> open() const { return describe(graph.openLinks(), named, true); }

  // Declared before the graph, which is constructed from it and keeps a pointer to device
  // constants: members are built in this order and destroyed in reverse.
  DeviceConstants constants = getDeviceConstants(AwgDeviceType::VeskLI);
  TimingGraph graph{constants};
  std::vector<Element> named;
};

TEST_F(TimingGraphTest, ElementsChainThroughOpenLinks) {
  const Element a = element("a");
  const Element b = element("b");
  graph.addAndOpen(a);
  // The link was opened without the flag; closing it with true is enough to mark it as never
  // taken.
  graph.closeLink(b, true);
  graph.addAndOpen(b);
  // Has the same id as the element stored one line above, so the count stays at two.
  graph.addUnique(b);
  EXPECT_EQ(graph.elements().size(), 2U);
  EXPECT_EQ(links(), std::vector<std::string>{"a>b never"});
  EXPECT_EQ(open(), std::vector<std::string>{"b>open"});
}

TEST_F(TimingGraphTest, SuspendedRecordingRecordsNothing) {
  const Element a = element("a");
  graph.suspend();
  graph.suspend();
  // Suspensions nest: the count goes from 2 to 1 here, so recording is still off for the two calls
  // that follow.
  graph.resume();
  EXPECT_EQ(graph.addLink(a, "x", false), 0);
  graph.addUnique(a);
  graph.resume();
  graph.resume();  // never below zero
  EXPECT_TRUE(graph.elements().empty());
  // Works only if the surplus resume left the count at 0. The id must differ from 0, the answer of
  // a suspended call.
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
  // Two things happen at once: the open link leaving the condition is dropped, and the completed
  // a>condition loses its target and becomes open again.
  graph.removeElement(condition.id);
  EXPECT_TRUE(links().empty());
  EXPECT_EQ(open(), std::vector<std::string>{"a>open"});
  // Ends the reopened link of a, since that is now the newest open one.
  graph.closeLink(head, false);
  EXPECT_EQ(links(), std::vector<std::string>{"a>head"});
  // An id above the newest element's changes nothing.
  graph.addUnique(head);
  // The newest recorded element is head, so this id lies above it and the call returns early; a
  // and head remain.
  graph.removeElement(head.id + 100);
  EXPECT_EQ(graph.elements().size(), 2U);
}

TEST_F(TimingGraphTest, RemovingByScopeBridgesTheLinks) {
  const Element a = element("a");
  const Element b = element("b");
  const Element inner = element("inner", "global:if-args");
  const Element c = element("c");
  // The scope search runs over recorded elements, so inner must be stored, not just used as a link
  // end.
  for (const Element& e : {a, b, inner, c}) graph.addUnique(e);
  graph.addLink(a, "", false);
  graph.closeLink(inner, false);
  graph.addLink(b, "", false);
  graph.closeLink(inner, false);
  graph.addLink(inner, "", false);
  graph.closeLink(c, false);
  // Matches any scope that contains the text, here "global:if-args". The link inner>c gives its
  // target to both links entering inner and then disappears, which turns three links into two.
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
  // The first link is already completed and the second still open, so the two calls reach
  // different lists.
  graph.setLabel(first, "case 1");
  graph.setLabel(second, "default");
  graph.setLabel(0, "nothing");
  EXPECT_EQ(links(), std::vector<std::string>{"a>b case 1"});
  EXPECT_EQ(open(), std::vector<std::string>{"a>open default"});
}

// The 0 that a suspended addLink returns never names a link, not even the first
// link of a thread.
TEST_F(TimingGraphTest, NoLinkHasTheIdOfASuspendedOne) {
  // The link counter starts anew on this thread, so the link below is the first it hands out.
  // Joining before the test ends keeps the captured fixture alive.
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
    // If link ids began at 0, this would label the completed link a>b.
    graph.setLabel(none, "case 1");
    EXPECT_EQ(links(), std::vector<std::string>{"a>b"});
  }).join();
}

// The JSON texts of a program of start, two statements and end, recorded on a
// fresh thread so the ids start at 0: every value a string, members in order,
// quotes and slashes escaped, recorded delays as time texts, and the link the
// analysis never reached as "never".
TEST(TimingGraphJson, WritesElementsAndLinksWithTheirDelays) {
  std::thread([] {
    const DeviceConstants constants = getDeviceConstants(AwgDeviceType::VeskLI);
    TimingGraph graph(constants);
    const Element start(element_type::start);
    const Element first(element_type::inst, "setInt(\"sigouts/0/on\", 1)", "global", 3);
    const Element second(element_type::inst, "wait(2)", "global:if", 4);
    const Element end(element_type::end);
    // Only the start is recorded before the loop; each round then ends the open link at the next
    // element before opening that element's own link. Reversed, a link would end at its own
    // source.
    graph.addAndOpen(start);
    for (const Element& element : {first, second}) {
      graph.closeLink(element, false);
      graph.addAndOpen(element);
    }
    graph.closeLink(end, false);
    // Recorded without opening a link, as nothing follows the end.
    graph.addUnique(end);
    ASSERT_TRUE(graph.recordDelay(start.id, first.id, Delay(3)));
    ASSERT_TRUE(graph.recordDelay(first.id, second.id, Delay(1)));
    // A second, different observation of the same link: 1 and 2 cycles merge into a range, written
    // as two times joined by "..".
    ASSERT_TRUE(graph.recordDelay(first.id, second.id, Delay(2)));

    // One cycle is 4444 ps here, so 3 cycles are 13332 ps, written "13.3 ns", and 2 cycles are
    // 8888 ps, written "8.89 ns". The last link still has the unset minimum of -1, which gives
    // "-4444 ps", and it is written as never taken although it was closed without the flag. The
    // raw strings need the "json" delimiter because the setInt text contains a bracket followed by
    // a quote, which would end a plain one.
    EXPECT_EQ(graph.toJson(), R"json({
    "elements": [
        {
            "id": "0",
            "code": "",
            "lineNr": "0",
            "type": "start",
            "scope": "global"
        },
        {
            "id": "1",
            "code": "setInt(\"sigouts\/0\/on\", 1)",
            "lineNr": "3",
            "type": "inst",
            "scope": "global"
        },
        {
            "id": "2",
            "code": "wait(2)",
            "lineNr": "4",
            "type": "inst",
            "scope": "global:if"
        },
        {
            "id": "3",
            "code": "",
            "lineNr": "0",
            "type": "end",
            "scope": "global"
        }
    ],
    "links": [
        {
            "source": "0",
            "target": "1",
            "delay": "13.3 ns",
            "label": "",
            "never": "false"
        },
        {
            "source": "1",
            "target": "2",
            "delay": "4.44 ns..8.89 ns",
            "label": "",
            "never": "false"
        },
        {
            "source": "2",
            "target": "3",
            "delay": "-4444 ps",
            "label": "",
            "never": "true"
        }
    ]
}
)json");
    // Same members and values without blanks or inner line breaks; only the final line break
    // stays.
    EXPECT_EQ(graph.toJsonSection(),
              R"json({"elements":[{"id":"0","code":"","lineNr":"0","type":"start","scope":"global"},)json"
              R"json({"id":"1","code":"setInt(\"sigouts\/0\/on\", 1)","lineNr":"3","type":"inst","scope":"global"},)json"
              R"json({"id":"2","code":"wait(2)","lineNr":"4","type":"inst","scope":"global:if"},)json"
              R"json({"id":"3","code":"","lineNr":"0","type":"end","scope":"global"}],)json"
              R"json("links":[{"source":"0","target":"1","delay":"13.3 ns","label":"","never":"false"},)json"
              R"json({"source":"1","target":"2","delay":"4.44 ns..8.89 ns","label":"","never":"false"},)json"
              R"json({"source":"2","target":"3","delay":"-4444 ps","label":"","never":"true"}]})json"
              "\n");
  }).join();
}

TEST(TimingGraphJson, WritesNoCompletedLinksAsAnEmptyString) {
  std::thread([] {
    const DeviceConstants constants = getDeviceConstants(AwgDeviceType::DorvanSG);
    TimingGraph graph(constants);
    const Element start(element_type::start);
    const Element join(element_type::join);
    // No element type has the value 17, so it is written as "none".
    const Element stray(17);
    graph.addAndOpen(start);  // its link stays open
    graph.addUnique(join);
    graph.addUnique(stray);
    EXPECT_EQ(graph.toJsonSection(),
              R"({"elements":[{"id":"0","code":"","lineNr":"0","type":"start","scope":"global"},)"
              R"({"id":"1","code":"","lineNr":"0","type":"join","scope":"global"},)"
              R"({"id":"2","code":"","lineNr":"0","type":"none","scope":"global"}],"links":""})"
              "\n");
    // Looks only at the tail of the indented text: the empty string must stand at one indent,
    // directly before the closing brace.
    EXPECT_NE(graph.toJson().find("\n    \"links\": \"\"\n}\n"), std::string::npos);
  }).join();
}

TEST(TimingGraphTime, WritesThreeSignificantDigitsInTheLargestFittingUnit) {
  struct Case {
    int64_t cycles;
    int64_t clockPeriodPs;
    std::string text;
  };
  // The unit is chosen before rounding. 225 cycles of 4444 ps are 999900 ps, still below a
  // microsecond, so three digits of 999.9 give "1e+03 ns". 301 cycles of 3333 ps are 1003233 ps,
  // which is "1 us". 300031 cycles are 1000003323 ps, just over a millisecond; one cycle fewer
  // would stay in microseconds.
  const std::vector<Case> cases = {
      {0, 4444, "0 ps"},           {-1, 4444, "-4444 ps"},       {1, 3333, "3.33 ns"},
      {225, 4444, "1e+03 ns"},     {301, 3333, "1 us"},          {150, 3333, "500 ns"},
      {1000000, 3333, "3.33 ms"},  {1000000000, 4444, "4.44 s"}, {300031, 3333, "1 ms"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeText(c.cycles, c.clockPeriodPs), c.text) << c.cycles << " cycles at " << c.clockPeriodPs;
  }
}

// Each case merges `observed` into `before` in turn.
TEST(TimingGraphDelay, MergingWidensAndCountsObservations) {
  struct Case {
    const char* name;
    Delay before;
    std::vector<Delay> observed;
    Delay after;
    bool again;  // the last merge's result
  };
  // The first case shows that an unobserved delay takes the other's bounds and kind but counts 1,
  // not the other's 3. In the third, four equal observations still return true and the fifth
  // returns false after widening the delay to 4..5. In the last, the unset delay brings its
  // minimum of -1 into an exact 0, leaving a range of -1..0 that again reads as not observed.
  const std::vector<Case> cases = {
      {"unobserved takes the first", Delay(), {Delay(7, 9, Delay::Range, 3)}, {7, 9, Delay::Range, 1}, true},
      {"the same again only counts", Delay(), {Delay(4), Delay(4)}, {4, 0, Delay::Exact, 2}, true},
      {"the fifth observation stops", Delay(), {Delay(4), Delay(4), Delay(4), Delay(4), Delay(5)},
       {4, 5, Delay::Range, 5}, false},
      {"two exact give a range", Delay(), {Delay(9), Delay(4)}, {4, 9, Delay::Range, 2}, true},
      {"at least into a range keeps max", {5, 20, Delay::Range, 1}, {Delay(3, 0, Delay::AtLeast, 0)},
       {3, 20, Delay::AtLeast, 2}, true},
      {"an approximate widens to a range", {5, 0, Delay::Approximate, 1}, {Delay(8)}, {5, 8, Delay::Range, 2}, true},
      {"the unset delay unobserves", Delay(0), {Delay()}, {-1, 0, Delay::Range, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delay delay = c.before;
    bool again = false;
    for (const Delay& observed : c.observed) {
      again = delay.merge(observed);
    }
    // The defaulted comparison covers all four fields, so a wrong count or a leftover maximum
    // fails too.
    EXPECT_EQ(delay, c.after);
    EXPECT_EQ(again, c.again);
  }
}

// Delays between elements that no single link joins land on the last link of a
// path between them; the links before it get zero.
class TimingGraphDelayTest : public TimingGraphTest {
 protected:
  // Completes a link per "source>target" pair, in order; "!" before the pair
  // marks a link that cannot be taken.
  void link(std::initializer_list<const char*> pairs) {
    for (const std::string pair : pairs) {
      // For "!a>f" the arrow is at 2 and the source is the one character from 1; for "a>b" it is
      // the one character from 0. The flag is given on opening, and closing with false must not
      // clear it.
      const bool never = pair.front() == '!';
      const size_t arrow = pair.find('>');
      graph.addLink(byName(pair.substr(never ? 1 : 0, arrow - (never ? 1 : 0))), "", never);
      // Each link is closed before the next is opened, so the newest open link is the one just
      // made. The elements are never recorded in the graph: delays are found through the links
      // alone.
      graph.closeLink(byName(pair.substr(arrow + 1)), false);
    }
  }
  // Makes the element on first mention and returns the same one afterwards; a second element with
  // the same code would have another id and break the paths.
  Element byName(const std::string& code) {
    for (const Element& e : named) {
      if (e.code == code) return e;
    }
    return element(code);
  }
  int32_t id(const std::string& code) { return byName(code).id; }
  // "source>target delay" of each link, in order.
  std::vector<std::string> delays() {
    // One text per completed link in the same order, so the index below also finds the link's
    // delay.
    std::vector<std::string> texts = links();
    for (size_t i = 0; i < texts.size(); ++i) {
      const Delay& d = graph.links()[i].delay;
      texts[i] += " " + std::to_string(d.min) + (d.kind == Delay::Range ? ".." + std::to_string(d.max) : "");
    }
    return texts;
  }
};

TEST_F(TimingGraphDelayTest, FollowsTheLinksForwardThenBackward) {
  link({"a>b", "b>c", "a>d", "d>e", "!a>f", "f>g"});
  // A direct link takes the delay.
  EXPECT_TRUE(graph.recordDelay(id("a"), id("b"), Delay(4)));
  // Forward from the first link: a>b, b>c reach c.
  EXPECT_TRUE(graph.recordDelay(id("a"), id("c"), Delay(6)));
  // The zero replaces the 4 that a>b received from the direct delay; merging would have shown a
  // range of 0..4.
  EXPECT_EQ(delays(), (std::vector<std::string>{"a>b 0", "b>c 6", "a>d -1", "d>e -1", "a>f never -1", "f>g -1"}));
  // The forward walk to e ends at c: the links it zeroed become unobserved, and
  // the backward walk from the newest link finds a>d, d>e.
  EXPECT_TRUE(graph.recordDelay(id("a"), id("e"), Delay(2)));
  // The range -1..0 is what merging the unset delay into a zero gives. b>c shows it too, so its 6
  // was first replaced by zero.
  EXPECT_EQ(delays(),
            (std::vector<std::string>{"a>b -1..0", "b>c -1..0", "a>d 0", "d>e 2", "a>f never -1", "f>g -1"}));
  // A link that cannot be taken is never walked, and unlinked elements fail.
  EXPECT_FALSE(graph.recordDelay(id("a"), id("g"), Delay(1)));
  EXPECT_FALSE(graph.recordDelay(id("e"), id("a"), Delay(1)));
  // The only way to g leads over a>f, which cannot be taken. Comparing with the unset delay shows
  // that the failed search left no bound and no count on f>g.
  EXPECT_EQ(graph.links()[5].delay, Delay());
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
  // Takes the id that the tested graph handed out, so both lists can be compared by id. While
  // suspended that id is 0 and nothing is stored.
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
    // Either end can set the flag; closing with false keeps one set on opening.
    link.never = link.never || never;
    links.push_back(link);
  }
  void removeElement(int32_t id) {
    // Compares with the element recorded last, not with the highest id. With 5 and then 3
    // recorded, removing 5 does nothing, because 5 is above 3.
    if (suspended_ > 0 || elements.empty() || id > elements.back().id) return;
    // Finding no such element does not end the call: links may name an element that was never
    // recorded, and they are still handled below.
    for (size_t i = elements.size(); i-- > 0;) {
      if (elements[i].id == id) {
        elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    // Must come before the reopening below. A completed link from the element to itself is
    // reopened with the element as its source, and would be dropped if this ran second.
    std::erase_if(open, [id](const Link& link) { return link.source == id; });
    // Runs from the newest link to the oldest, so the oldest ends up on top of the stack and is
    // closed first: with links 1 and 2 entering, 2 is pushed, then 1. Erasing on the way down
    // moves only entries already looked at.
    for (size_t i = links.size(); i-- > 0;) {
      if (links[i].target == id) {
        Link reopened = links[i];
        reopened.target = 0;
        open.push_back(reopened);
        links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  // Ignores suspension and leaves the open links alone, even those whose source is removed.
  void removeByScope(const std::string& text) {
    for (;;) {
      const auto found = std::find_if(elements.begin(), elements.end(),
                                      [&](const Element& e) { return e.scope.find(text) != std::string::npos; });
      if (found == elements.end()) return;
      const int32_t id = found->id;
      for (size_t q = 0; q < links.size();) {
        // Asked again for each link because bridging changes the answer. With a>x, x>c and x>d,
        // the first round makes a>c and erases x>c; nothing enters x any more, so x>d stays
        // although x goes.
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
        // Starts over after the erase. This ends because each restart has removed one link, even
        // when that link led back to its own element.
        q = 0;
      }
      // The iterator is still valid, as the loop above changed only links. The next pass searches
      // from the start again.
      elements.erase(found);
    }
  }
  void setLabel(int32_t id, const std::string& label) {
    // Removing an element can move a link from the completed list back to the open one, so its id
    // has to be looked for in both.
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

// Includes the id, so two links with equal ends that swapped places still show as a difference.
// Delays are left out, since the model records none.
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
// recording suspended on the way; removals by scope, and recording after them;
// ids far apart.
TEST_F(TimingGraphTest, RecordsWhatPlainWalksRecord) {
  // A fixed seed repeats the same numbers on each run, so the round and step in a failure message
  // can be reached again.
  std::mt19937 random(7);
  // Yields 0 to n - 1. It must not be called with 0, where n - 1 would wrap around to the largest
  // size.
  const auto pick = [&random](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  for (int round = 0; round < 40; ++round) {
    TimingGraph tested(constants);
    WalkingGraph walked;
    std::vector<Element> pool;
    // Never empty, so an id can be drawn before the first link exists; 0 is what a suspended
    // addLink returns.
    std::vector<int32_t> linkIds = {0, 1 << 30};
    for (int step = 0; step < 400; ++step) {
      if (pool.empty() || pick(4) == 0) {
        // Now and then far above the ids so far, as when other compilations on
        // the thread took the ids in between.
        if (pick(16) == 0) {
          // Even if each of the 16000 steps jumped, the sum of 1.6 billion would still fit the
          // int32_t id.
          compilerThreadState().elementIdCounter += 100000;
        }
        pool.emplace_back(static_cast<int32_t>(pick(6)), "e", pick(3) == 0 ? "global:if-args" : "global", step);
      }
      // Mostly the newest elements, as the evaluator does, sometimes any.
      const Element& element = pool[pick(3) == 0 ? pick(pool.size()) : pool.size() - 1 - pick(std::min<size_t>(pool.size(), 3))];
      const bool never = pick(2) == 0;
      // Recording, opening, closing and removing get two chances in ten each and labelling one.
      // The last is shared by suspend, resume and removal by scope, which keeps long stretches of
      // recording between them.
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
          // The id -1 passes the check against the newest element yet matches nothing, so the
          // whole search has to come up empty.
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
      // Compared after each step and fatal, so the message names the operation that first made the
      // two differ.
      ASSERT_EQ(listed(tested.elements()), listed(walked.elements)) << "round " << round << " step " << step;
      ASSERT_EQ(listed(tested.links()), listed(walked.links)) << "round " << round << " step " << step;
      ASSERT_EQ(listed(tested.openLinks()), listed(walked.open)) << "round " << round << " step " << step;
    }
  }
}

}  // namespace
}  // namespace vorlix::compiler
