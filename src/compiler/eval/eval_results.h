// What the evaluation of one syntax-tree node yields: its values, the asm entries
// it produced, whether a return was met, its scheduling node and a source-like
// text. Parents combine the results of their children. Used by the compiling
// thread; an empty pointer stands for no result. Nothing here throws beyond
// allocation.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "compiler/asm/asm_entry.h"
#include "compiler/frame/value.h"
#include "compiler/frontend/var_type.h"
#include "compiler/scope/eval_result_value.h"

namespace vorlix::compiler {

struct Waveform;

struct EvalResults {
  std::vector<EvalResultValue> values;
  AsmList asmEntries;
  bool returnFlag = false;
  // Every path ends in a return provided each run-time loop on it runs its body:
  // the statements after are still reached, but a value function whose return
  // sits in such a loop has one.
  bool returnIfLoopsRun = false;
  std::shared_ptr<Node> node;            // first scheduling node of the chain
  std::shared_ptr<Waveform> waveform;    // produced by a built-in call
  std::string text;                      // source-like text of the node
  int32_t elementId = -1;                // timing element, -1 when none
  std::shared_ptr<EvalResults> elementReference;  // set by an array element read

  bool returnsIfLoopsRun() const { return returnFlag || returnIfLoopsRun; }
  void addAsm(const AsmEntry& entry) { asmEntries.push_back(entry); }
  void appendAsm(const AsmList& entries) {
    asmEntries.insert(asmEntries.end(), entries.begin(), entries.end());
  }
  // Takes the entries over; what a child's results hand to their parent is moved
  // rather than copied at every level of nesting. A longer list with room for
  // both keeps its room and takes the held entries in at its front, so a long
  // list joined behind a few entries is not allocated a second time.
  void appendAsm(AsmList&& entries) {
    if (asmEntries.empty()) {
      asmEntries = std::move(entries);
    } else if (entries.size() > asmEntries.size() && entries.capacity() >= entries.size() + asmEntries.size()) {
      entries.insert(entries.begin(), std::make_move_iterator(asmEntries.begin()),
                     std::make_move_iterator(asmEntries.end()));
      asmEntries = std::move(entries);
    } else {
      asmEntries.insert(asmEntries.end(), std::make_move_iterator(entries.begin()),
                        std::make_move_iterator(entries.end()));
    }
    entries.clear();
  }
  // The first node given becomes the results' node; a later one is linked behind
  // it (at the end of its chain). A null node changes nothing.
  void setNode(const std::shared_ptr<Node>& later) {
    if (!node) {
      node = later;
    } else if (later) {
      lastOfSequence(node)->next = later;
    }
  }
  // The element id of every entry held and of the results.
  void setElementId(int32_t id);

  // Replace every value by exactly one; fields not given are kind none, a none
  // Value and register -1. A Value or double alone makes a const.
  void setValue(const EvalResultValue& value) { values = {value}; }
  void setValue(const Value& value) { setValue(VarType::const_, ValueKind::none, value, -1); }
  void setValue(double value) { setValue(Value(value)); }
  void setValue(VarType type) { setValue(type, ValueKind::none, Value(), -1); }
  void setValue(VarType type, const std::string& text) { setValue(type, ValueKind::none, Value(text), -1); }
  void setValue(VarType type, const Value& value) { setValue(type, ValueKind::none, value, -1); }
  void setValue(VarType type, const Value& value, int32_t reg) { setValue(type, ValueKind::none, value, reg); }
  void setValue(VarType type, int32_t reg) { setValue(type, ValueKind::none, Value(), reg); }
  void setValue(VarType type, ValueKind kind, const Value& value) { setValue(type, kind, value, -1); }
  void setValue(VarType type, ValueKind kind, const Value& value, int32_t reg) {
    values = {EvalResultValue{type, kind, value, reg}};
  }
  // Appends a value of kind none without Value.
  void addValue(VarType type, int32_t reg) { values.push_back(EvalResultValue{type, ValueKind::none, Value(), reg}); }

  // The type or kind of the only value; notype or none unless there is exactly one.
  VarType singleVarType() const { return values.size() == 1 ? values.front().type : VarType::notype; }
  ValueKind singleValueKind() const { return values.size() == 1 ? values.front().kind : ValueKind::none; }
  // The Value of the last value; a none Value when there is none.
  Value lastValue() const { return values.empty() ? Value() : values.back().value; }
};

// Chains the scheduling nodes of results one after the other: the first chain
// becomes the head, each later one follows the last node reached so far. It
// remembers where the previous chain began, so every chain is walked once
// however many are joined. The nodes already chained must not be relinked
// while it is in use.
class NodeChain {
 public:
  explicit NodeChain(std::shared_ptr<Node>& head) : head_(&head), tail_(head) {}

  // As `if (head) lastOfSequence(head)->next = chain; else head = chain;`.
  void append(const std::shared_ptr<Node>& chain) {
    if (!tail_) {
      tail_ = *head_;
    }
    if (!*head_) {
      *head_ = chain;
      tail_ = chain;
      return;
    }
    tail_ = lastOfSequence(tail_);
    tail_->next = chain;
    if (chain) {
      tail_ = chain;
    }
  }

 private:
  std::shared_ptr<Node>* head_;
  std::shared_ptr<Node> tail_;
};

// A new, empty results.
std::shared_ptr<EvalResults> makeResults();

// The element id of every entry of the list.
void setElementId(AsmList& list, int32_t id);

}  // namespace vorlix::compiler
