// Fuzzes the readers of outside XML and JSON texts (settings files, node
// documents, help texts; the Boost.JSON parse of discovery answers, calibration
// files, wave lists and compile keywords) for their nesting bound. Each reads on
// a thread with a small stack, where a recursion per level of the text overflows
// within a few hundred levels; whatever the text, a reader either refuses it or
// builds a tree no deeper than kMaxTextNesting.
//
// The XML and JSON readers must besides read as Boost.PropertyTree's read_xml
// and read_json do (those recurse per level: they run on the main thread, whose
// stack takes the deepest nesting of the longest input): the same tree, a fault
// with the same message at the same place, or, where the reader refuses the
// nesting, a fault or a tree deeper than the bound.
//
// Input: one byte whose low three bits are the XML reader's flags, then the
// text, read as XML and as JSON.
#include <pthread.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text_nesting.h"
#include "foundation/text_readers.h"

namespace {

namespace pt = boost::property_tree;
namespace rx = pt::detail::rapidxml;

// Enough for the readers' own frames and a tree of the bound; a few hundred
// frames of a recursion per level are not.
constexpr size_t kSmallStack = 256 * 1024;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// A thread with a small stack that runs the caller's work while the caller
// waits. It lives as long as the process: starting a thread per input would cost
// more than the work.
class SmallStackThread {
 public:
  SmallStackThread() {
    pthread_attr_t attributes;
    pthread_t thread;
    check(pthread_attr_init(&attributes) == 0);
    check(pthread_attr_setstacksize(&attributes, kSmallStack) == 0);
    check(pthread_create(&thread, &attributes, &SmallStackThread::serve, this) == 0);
    pthread_attr_destroy(&attributes);
  }

  void run(const std::function<void()>& work) {
    std::unique_lock<std::mutex> lock(mutex_);
    work_ = &work;
    changed_.notify_all();
    changed_.wait(lock, [&] { return work_ == nullptr; });
  }

 private:
  static void* serve(void* argument) {
    auto& self = *static_cast<SmallStackThread*>(argument);
    std::unique_lock<std::mutex> lock(self.mutex_);
    while (true) {
      self.changed_.wait(lock, [&] { return self.work_ != nullptr; });
      (*self.work_)();
      self.work_ = nullptr;
      self.changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* work_ = nullptr;
};

// The deepest level of a tree, counted without recursion. For XML trees the
// attribute, text and comment entries are no level of their own.
size_t depthOf(const pt::ptree& tree, bool xml) {
  size_t deepest = 0;
  std::vector<std::pair<const pt::ptree*, size_t>> pending{{&tree, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const auto& [key, child] : *node) {
      if (xml && (key == "<xmlattr>" || key == "<xmltext>" || key == "<xmlcomment>")) continue;
      pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

size_t depthOf(const boost::json::value& root) {
  size_t deepest = 0;
  std::vector<std::pair<const boost::json::value*, size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (const auto* array = value->if_array()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& element : *array) pending.emplace_back(&element, depth + 1);
    } else if (const auto* object = value->if_object()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& member : *object) pending.emplace_back(&member.value(), depth + 1);
    }
  }
  return deepest;
}

// A reading: the tree, or the fault's message and its line (the readers here)
// or offset (RapidXML).
struct Reading {
  std::optional<pt::ptree> tree;
  std::string message;
  size_t place = 0;
};

bool isRefusal(const Reading& reading) { return !reading.tree && reading.message == vorlix::nestingTooDeepMessage(); }

// read_xml's own steps, with the offset of a fault instead of its line, which
// read_xml counts in the buffer that RapidXML has rewritten in place.
Reading libraryXml(const std::string& text, int flags) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  Reading reading;
  try {
    rx::xml_document<char> document;
    constexpr int kTrim = rx::parse_normalize_whitespace | rx::parse_trim_whitespace;
    constexpr int kComments = rx::parse_comment_nodes;
    const bool trim = (flags & pt::xml_parser::trim_whitespace) != 0;
    if ((flags & pt::xml_parser::no_comments) != 0) {
      trim ? document.parse<kTrim>(buffer.data()) : document.parse<0>(buffer.data());
    } else {
      trim ? document.parse<kTrim | kComments>(buffer.data()) : document.parse<kComments>(buffer.data());
    }
    pt::ptree tree;
    for (auto* child = document.first_node(); child != nullptr; child = child->next_sibling()) {
      pt::xml_parser::read_xml_node(child, tree, flags);
    }
    reading.tree = std::move(tree);
  } catch (const rx::parse_error& error) {
    reading.message = error.what();
    reading.place = static_cast<size_t>(error.where<char>() - buffer.data());
  }
  return reading;
}

template <class Read>
Reading readingOf(Read read) {
  Reading reading;
  try {
    reading.tree = read();
  } catch (const pt::file_parser_error& error) {
    reading.message = error.message();
    reading.place = error.line();
  }
  return reading;
}

void compareXml(const std::string& text, const Reading& ours, const Reading& library) {
  if (ours.tree) {
    check(library.tree && *library.tree == *ours.tree);
  } else if (isRefusal(ours)) {
    check(!library.tree || depthOf(*library.tree, true) > vorlix::kMaxTextNesting);
  } else {
    check(!library.tree && library.message == ours.message);
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(library.place), '\n');
    check(static_cast<size_t>(line) == ours.place);
  }
}

void compareJson(const Reading& ours, const Reading& library) {
  if (ours.tree) {
    check(library.tree && *library.tree == *ours.tree);
  } else if (isRefusal(ours)) {
    check(!library.tree || depthOf(*library.tree, false) + 1 > vorlix::kMaxTextNesting);
  } else {
    check(!library.tree && library.message == ours.message && library.place == ours.place);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int flags = data[0] & 7;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  Reading xml;
  Reading json;
  const std::function<void()> readers = [&] {
    xml = readingOf([&] { return vorlix::readXmlText(text, flags); });
    if (xml.tree) check(depthOf(*xml.tree, true) <= vorlix::kMaxTextNesting);
    json = readingOf([&] { return vorlix::readJsonText(text); });
    // The root container is the tree itself: one level more than its depth.
    if (json.tree) check(depthOf(*json.tree, false) + 1 <= vorlix::kMaxTextNesting);

    boost::json::parse_options options;
    options.max_depth = vorlix::kMaxTextNesting;
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(text, error, boost::json::storage_ptr(), options);
    if (!error) check(depthOf(value) <= vorlix::kMaxTextNesting);
  };
  static SmallStackThread* const worker = new SmallStackThread;
  worker->run(readers);

  compareXml(text, xml, libraryXml(text, flags));
  compareJson(json, readingOf([&] {
                std::istringstream input(text);
                pt::ptree tree;
                pt::read_json(input, tree);
                return tree;
              }));
  return 0;
}
