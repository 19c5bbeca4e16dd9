// The loops: while, do/while, for and repeat, each either a run-time loop or
// unrolled at compile time, and the branches on a condition they share with the
// conditional statements.
#include "compiler/asm/asm_commands.h"
#include "compiler/eval/eval_results.h"
#include "compiler/eval/operands.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frontend/expression.h"
#include "compiler/scope/resources.h"
#include "foundation/text_utils.h"

namespace vorlix::compiler {

using eval::child;

namespace {

// Only a single cvar value lets a loop be unrolled, since its value is known while compiling. A
// null condition, or a plain constant as in while (1), takes the run-time form.
bool isCvarCondition(const EvalResults* condition) {
  return condition && eval::isSingle(*condition, VarType::cvar);
}

// The copies of an unrolled loop body: appended to the loop's results one after
// the other, their scheduling nodes chained. Recording of the timing graph is
// suspended from the point the loop names on, and resumed when the loop ends.
class Unrolling {
 public:
  // Holds references only, so the loop's results and the graph must outlive it. Callers alternate
  // add() and suspend(), then call finish() once.
  Unrolling(EvalResults& loop, TimingGraph& timing) : loop_(loop), timing_(timing) {}
  // Also runs on the early error returns of the loops, so recording never stays suspended after
  // one of them.
  ~Unrolling() {
    if (suspended_) {
      timing_.resume();
    }
  }
  // A copy would call resume() a second time for the same suspend().
  Unrolling(const Unrolling&) = delete;
  Unrolling& operator=(const Unrolling&) = delete;

  // A copy that is already part of the loop's results.
  void startWith(std::shared_ptr<EvalResults> copy) {
    last_ = std::move(copy);
    if (last_ && last_->returnFlag) {
      // The value returned by the body becomes the value of the loop.
      loop_.setValue(VarType::const_, ValueKind::none, last_->lastValue());
    }
  }
  // Appends a copy; false when the copy returned, which ends the unrolling.
  bool add(const std::shared_ptr<EvalResults>& copy) {
    // Links the previous copy to this one. A copy's node can itself be a chain, so the link goes
    // on its last node; setting next on the first would cut off the rest. head_ is fixed at the
    // first link and afterwards stands for the whole sequence.
    if (copy && last_ && last_->node) {
      lastOfSequence(last_->node)->next = copy->node;
      if (!head_) {
        head_ = last_->node;
      }
    }
    last_ = copy;
    if (!copy) {
      return true;
    }
    // Moves the code out of the copy, so callers may read its flags, node and value afterwards but
    // not its asmEntries.
    loop_.appendAsm(std::move(copy->asmEntries));
    if (copy->returnFlag) {
      loop_.setValue(VarType::const_, ValueKind::none, copy->lastValue());
      return false;
    }
    return true;
  }
  void suspend() {
    // The flag keeps this to one suspension however many passes call it, matching the one resume()
    // in the destructor.
    if (!suspended_) {
      timing_.suspend();
      suspended_ = true;
    }
  }
  // The loop's node is the first copy's chain, or the last copy's node.
  void finish() {
    if (last_) {
      loop_.node = head_ ? head_ : last_->node;
    }
  }
  bool lastReturned() const { return last_ && last_->returnFlag; }

 private:
  EvalResults& loop_;
  TimingGraph& timing_;
  // Keeps the previous copy alive until the next one has been linked to its node.
  std::shared_ptr<EvalResults> last_;
  // Stays null until two copies have been linked; finish() then falls back on the node of the last
  // copy.
  std::shared_ptr<Node> head_;
  bool suspended_ = false;
};

// The end of a loop statement: the return flag of its last body, the loop back
// to its head element and the link that leaves the loop. A body that may not run
// at all (a loop that tests at run time before its first pass) returns nothing
// for the loop: the statements after it are still reached.
void closeLoop(EvalResults& loop, const std::shared_ptr<EvalResults>& lastBody, TimingGraph& timing,
               const Element& head, const char* exitLabel, bool bodyMaySkip = false) {
  loop.returnFlag = !bodyMaySkip && lastBody && lastBody->returnFlag;
  // A return that cannot be promised is passed on only in this weaker form, so the two flags are
  // never set together.
  loop.returnIfLoopsRun = !loop.returnFlag && lastBody && lastBody->returnsIfLoopsRun();
  // The back link has to be closed on the head before the exit link is added, because the exit
  // link is the one left for the statement after the loop.
  timing.closeLink(head, false);
  timing.addLink(head, exitLabel, false);
}

}  // namespace

// Gives the code that leaves a loop when the condition fails. An empty list means no test is
// needed or possible: constant 0 gives a JMP, constant 1 gives nothing. Callers read that
// emptiness to set loopMark. The check for no values comes first because front() needs one.
AsmList Compiler::branchIfFalse(const Results& condition, const std::string& label) {
  if (!condition || condition->values.empty()) {
    return {};
  }
  if (eval::isSingle(*condition, VarType::var)) {
    return {asmCommands_->BRZ(condition->values.front().reg, label)};
  }
  if (eval::isConstLike(*condition)) {
    return condition->lastValue().toInt() == 0 ? AsmList{asmCommands_->JMP(label)}
                                               : AsmList{};
  }
  error(ErrorMessages::format(123));
  return {};
}

// Mirror of branchIfFalse, used for the jump back at the bottom of do/while: constant 1 gives a
// JMP to the label, constant 0 gives nothing and control falls out of the loop.
AsmList Compiler::branchIfTrue(const Results& condition, const std::string& label) {
  if (!condition || condition->values.empty()) {
    return {};
  }
  if (eval::isSingle(*condition, VarType::var)) {
    return {asmCommands_->BRNZ(condition->values.front().reg, label)};
  }
  if (eval::isConstLike(*condition)) {
    return condition->lastValue().toInt() != 0 ? AsmList{asmCommands_->JMP(label)}
                                               : AsmList{};
  }
  error(ErrorMessages::format(123));
  return {};
}

// Evaluates the condition first, as its type picks the form. The run-time form is laid out as head
// label, condition, exit branch, body, jump to head, end label; the other form appends one body
// copy for each pass.
Compiler::Results Compiler::evalWhile(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  const Scope loopScope = scope->newChildScope("while");
  Results condition = evaluate(child(node, 0), loopScope);
  if (!condition) {
    error(ErrorMessages::format(38, "while"));
    return results;
  }
  const std::string head = scope->newLabel("while");
  // The label stands before the condition's code, so the JMP at the bottom computes the condition
  // anew on each pass.
  results->addAsm(asmCommands_->label(head));
  results->appendAsm(condition->asmEntries);
  results->text = "while (" + condition->text + ")";
  const Element element(element_type::cond, results->text, scope->name(), currentLine_);
  timingGraph_.addUnique(element);
  timingGraph_.closeLink(element, false);
  timingGraph_.addLink(element, "true", false);

  Results body;
  if (!isCvarCondition(condition.get())) {
    const std::string loop = scope->newLabel("loop");
    const std::string end = scope->newLabel("end");
    // Built after the condition's code has been appended, since BRZ tests the register that code
    // fills.
    const AsmList exit = branchIfFalse(condition, end);
    results->appendAsm(exit);
    results->setElementId(element.id);
    const AsmEntry placeholder = asmCommands_->loop();
    // With while (1) no exit branch is produced, so the mark is true; with a var condition there
    // is a BRZ and it is false.
    placeholder.node->loopMark = exit.empty();
    results->addAsm(placeholder);
    results->node = placeholder.node;
    results->addAsm(asmCommands_->label(loop));
    // Has to be set before the body's scope is derived from this one. The unrolled form leaves the
    // kind alone.
    loopScope->setScopeKind(ScopeKind::loop);
    body = evaluate(child(node, 1), loopScope->newChildScope("while-body"));
    if (body) {
      results->appendAsm(std::move(body->asmEntries));
    }
    results->addAsm(asmCommands_->JMP(head));
    results->addAsm(asmCommands_->label(end));
    // The condition's node goes in ahead of the body's, matching the order in which they run.
    Node::appendAnchoredChild(results->node, condition->node);
    Node::appendChild(results->node, body ? body->node : nullptr);
  } else {
    Unrolling unrolling(*results, timingGraph_);
    // The body changes the cvar while it is evaluated, so the condition must be read again after
    // each copy. With i at 2 and a body that lowers it by one, while (i) reads 2, 1, 0 and gives
    // two copies. A first value of 0 gives none and body stays null.
    for (uint64_t copies = 0; condition->lastValue().toInt() != 0; ++copies) {
      body = evaluate(child(node, 1), loopScope->newChildScope("unroll"));
      if (!unrolling.add(body)) {
        break;
      }
      condition = evaluate(child(node, 0), loopScope);
      if (!condition) {
        error(ErrorMessages::format(38, "while"), lineOr(child(node, 0)->line));
        return results;
      }
      // Stops a condition that never turns 0. The test follows the copy and counting starts at 0:
      // with a limit of 4, copies reaches 5 after the sixth body and the error is raised.
      if (copies > config_.maxUnrollIterations) {
        error(ErrorMessages::format(120));
        return results;
      }
      // Called only after the first copy, so that one pass is recorded in the timing graph and the
      // repeats are not.
      unrolling.suspend();
    }
    unrolling.finish();
  }
  // The Unrolling object has gone out of scope by now, so recording is on again for the links
  // added here.
  closeLoop(*results, body, timingGraph_, element, "false", !isCvarCondition(condition.get()));
  return results;
}

// The body's code comes first and the test sits at the bottom, yet the form has to be known before
// the body is evaluated. The condition is therefore evaluated on trial, then once more after the
// body; in the unrolled form that second value decides whether another copy follows.
Compiler::Results Compiler::evalDoWhile(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  const std::string top = scope->newLabel("do");
  const std::string head = scope->newLabel("while");
  const std::string end = scope->newLabel("end");
  results->addAsm(asmCommands_->label(top));
  const Element doElement(element_type::inst, "do", scope->name(), currentLine_);
  timingGraph_.closeLink(doElement, false);
  timingGraph_.addAndOpen(doElement);

  // A first look at the condition decides the form, before the body runs once.
  const Scope loopScope = scope->newChildScope("dowhile");
  // The trial result is kept: in the run-time form its code and its register are what the bottom
  // of the loop uses.
  const Results condition = evaluateOnTrial(child(node, 1), loopScope, loopScope);
  if (!condition) {
    error(ErrorMessages::format(38, "do/while"));
    return results;
  }
  const bool unrolled = isCvarCondition(condition.get());
  if (!unrolled) {
    loopScope->setScopeKind(ScopeKind::loop);
  }
  Results body = evaluate(child(node, 0), loopScope->newChildScope("dowhile-body"));
  if (body) {
    results->appendAsm(std::move(body->asmEntries));
  }
  // Comes after the body so that cvar changes made there count. Null is tolerated here, and the
  // trial condition fills in for it further down.
  Results latest = evaluate(child(node, 1), loopScope);
  results->addAsm(asmCommands_->label(head));

  // Marks the range of the condition's own instructions, which get the element id at the end. The
  // range stays empty in the unrolled form.
  size_t conditionBegin = results->asmEntries.size();
  size_t conditionEnd = conditionBegin;
  if (!unrolled) {
    results->appendAsm(condition->asmEntries);
    conditionEnd = results->asmEntries.size();
    const AsmEntry placeholder = asmCommands_->loop();
    placeholder.node->loopMark = true;
    results->addAsm(placeholder);
    results->node = placeholder.node;
    results->appendAsm(branchIfTrue(condition, top));
    results->addAsm(asmCommands_->label(end));
    Node::appendAnchoredChild(results->node, condition->node);
    Node::appendChild(results->node, body ? body->node : nullptr);
    if (!latest) {
      latest = condition;
    }
  } else {
    Unrolling unrolling(*results, timingGraph_);
    // The first body's code is already in the results, so it is only registered for chaining and
    // for its return, not appended again.
    unrolling.startWith(body);
    // The first copy has run whatever the condition says. With i at 2 and a body that lowers it by
    // one, the value here is 1, a second copy is added, the value becomes 0 and the loop ends with
    // two copies.
    bool more = !(latest && latest->lastValue().toDouble() == 0.0);
    for (uint64_t copies = 0; more && !unrolling.lastReturned(); ++copies) {
      body = evaluate(child(node, 0), loopScope->newChildScope("unroll"));
      if (!unrolling.add(body)) {
        break;
      }
      latest = evaluate(child(node, 1), loopScope);
      if (!latest) {
        error(ErrorMessages::format(38, "do/while"));
        return results;
      }
      if (copies > config_.maxUnrollIterations) {
        error(ErrorMessages::format(120));
        return results;
      }
      unrolling.suspend();
      more = !exactlyEqual(latest->lastValue().toDouble(), 0.0);
    }
    unrolling.finish();
    if (!latest) {
      latest = condition;
    }
  }

  // The body runs at least once in either form, so its return counts for the loop without the
  // reservation closeLoop makes for bodies that may be skipped.
  results->returnFlag = body && body->returnFlag;
  results->returnIfLoopsRun = body && body->returnIfLoopsRun;
  results->text = "while (" + latest->text + ")";
  // The element left by evaluating the condition gives way to the cond element built next, which
  // carries the full loop text.
  timingGraph_.removeElement(latest->elementId);
  const Element element(element_type::cond, results->text, scope->name(), currentLine_);
  for (size_t i = conditionBegin; i < conditionEnd; ++i) {
    results->asmEntries[i].elementId = element.id;
  }
  latest->elementId = element.id;
  timingGraph_.closeLink(element, false);
  timingGraph_.addUnique(element);
  timingGraph_.addLink(element, "true", false);
  // Closing on the do element right after the "true" link makes that link the way back to the top;
  // "false" is added afterwards and stays open for what follows.
  timingGraph_.closeLink(doElement, false);
  timingGraph_.addLink(element, "false", false);
  return results;
}

// Missing parts are replaced by empty results, so the text and the nodes can be read without null
// checks. Initialisation, condition and step are evaluated once up front; the run-time form uses
// their code, the unrolled form evaluates them again.
Compiler::Results Compiler::evalFor(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  const Scope loopScope = scope->newChildScope("for");
  Results init = evaluate(child(node, 0), loopScope);
  if (init) {
    timingGraph_.removeElement(init->elementId);
    // Placed before the head label, so the jump back does not repeat the initialisation.
    results->appendAsm(init->asmEntries);
  } else {
    init = makeResults();
  }
  const std::string head = scope->newLabel("for");
  results->addAsm(asmCommands_->label(head));
  Results condition = evaluate(child(node, 1), loopScope);
  // Taken before the empty replacement below, after which condition is never null and for (;;)
  // could no longer be told apart.
  const bool hasCondition = condition != nullptr;
  if (condition) {
    timingGraph_.removeElement(condition->elementId);
  } else {
    condition = makeResults();
  }
  // Evaluated ahead of the body, though its code is appended after it.
  Results step = evaluate(child(node, 2), loopScope);
  if (step) {
    timingGraph_.removeElement(step->elementId);
    step->setElementId(-1);
  } else {
    step = makeResults();
  }
  results->text = "for (" + init->text + "; " + condition->text + "; " + step->text + ")";
  const Element element(element_type::cond, results->text, scope->name(), currentLine_);
  timingGraph_.closeLink(element, false);
  timingGraph_.addUnique(element);
  timingGraph_.addLink(element, "true", false);
  results->setElementId(element.id);

  Results body;
  // Stored now because the unrolling below assigns condition anew.
  const bool runTime = !isCvarCondition(condition.get());
  if (runTime) {
    const std::string bodyLabel = scope->newLabel("body");
    const std::string end = scope->newLabel("end");
    results->appendAsm(condition->asmEntries);
    const AsmList exit = branchIfFalse(condition, end);
    results->appendAsm(exit);
    results->addAsm(asmCommands_->label(bodyLabel));
    loopScope->setScopeKind(ScopeKind::loop);
    const AsmEntry placeholder = asmCommands_->loop();
    placeholder.node->loopMark = !hasCondition || exit.empty();
    results->addAsm(placeholder);
    results->node = placeholder.node;
    body = evaluate(child(node, 3), loopScope->newChildScope("for-body"));
    if (body) {
      results->appendAsm(std::move(body->asmEntries));
    }
    results->appendAsm(step->asmEntries);
    results->addAsm(asmCommands_->JMP(head));
    results->addAsm(asmCommands_->label(end));
    Node::appendAnchoredChild(results->node, init->node);
    Node::appendAnchoredChild(results->node, condition->node);
    Node::appendAnchoredChild(results->node, step->node);
    Node::appendChild(results->node, body ? body->node : nullptr);
  } else {
    // Only the compile-time effects of the initialisation remain.
    results->asmEntries.clear();
    // The step has already been evaluated once: starting from i = 0 with a step of one, i stands
    // at 1 here. Replaying the initialisation in a fresh scope sets it back to 0.
    const Scope copiesScope = scope->newChildScope("for");
    evaluate(child(node, 0), copiesScope);
    Unrolling unrolling(*results, timingGraph_);
    // The first test uses the condition evaluated before that early step. For i from 0 while i < 2
    // the tests give 1, 1, 0, hence two copies.
    for (uint64_t copies = 0; !exactlyEqual(condition->lastValue().toDouble(), 0.0); ++copies) {
      body = evaluate(child(node, 3), copiesScope->newChildScope("unroll"));
      if (!unrolling.add(body)) {
        break;
      }
      // The result is dropped on purpose: the step matters here only for the cvar it changes, and
      // no code is laid down for it.
      evaluate(child(node, 2), copiesScope);
      if (copies > config_.maxUnrollIterations) {
        error(ErrorMessages::format(120));
        return results;
      }
      condition = evaluate(child(node, 1), copiesScope);
      if (!condition) {
        return results;
      }
      unrolling.suspend();
    }
    unrolling.finish();
  }
  // Without a condition nothing can skip the first pass, so for (;;) with a returning body returns
  // for the whole loop.
  closeLoop(*results, body, timingGraph_, element, "false", runTime && hasCondition);
  return results;
}

// Picks between copies of the body and a counted loop tested at the bottom. The counted loop
// differs by count: a constant needs no test on entry, a var does.
Compiler::Results Compiler::evalRepeat(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  const Scope loopScope = scope->newChildScope("repeat");
  const Results count = evaluate(child(node, 0), loopScope);
  const bool constantCount = count && eval::isConstLike(*count);
  if (!count || !(constantCount || eval::isSingle(*count, VarType::var))) {
    // A count without a value would leave the counter register unloaded.
    error(ErrorMessages::format(38, "repeat"));
    return results;
  }
  // Must precede toUint() below, which reads the count as unsigned.
  if (constantCount && count->lastValue().toInt() < 0) {
    error(ErrorMessages::format(179));
    return results;
  }
  results->appendAsm(count->asmEntries);
  results->text = "repeat(" + count->text + ")";
  timingGraph_.removeElement(count->elementId);
  const Element element(element_type::cond, results->text, scope->name(), currentLine_);
  timingGraph_.closeLink(element, false);
  timingGraph_.addUnique(element);
  timingGraph_.addLink(element, "repeat", false);
  // The loop counts down in a register of its own, so the user's count variable keeps its value.
  const int32_t counter = nextUniqueId();

  bool unroll = false;
  uint32_t times = 0;
  if (constantCount) {
    times = count->lastValue().toUint();
    // Zero passes or one need no counter: the unrolled branch then adds no copy or a single one.
    if (times <= 1) {
      unroll = true;
    } else if (times <= config_.maxUnrollIterations) {
      // A body that lays down no code is cheaper unrolled.
      const int32_t line = currentLine_;
      // The trial moves the current line, which is why it is saved before and restored after.
      // Counts above the limit skip the trial and become run-time loops.
      const Results trial = evaluateOnTrial(child(node, 1), loopScope, loopScope->newChildScope("maybe_unroll"));
      enterLine(line);
      unroll = !trial || trial->asmEntries.empty();
    }
  }

  Results body;
  if (!unroll) {
    const std::string loop = scope->newLabel("loop");
    std::string end;
    if (constantCount) {
      results->appendAsm(asmCommands_->ADDI(counter, 0, static_cast<int32_t>(times)));
    } else {
      results->appendAsm(asmCommands_->ADDI(counter, eval::lastRegister(*count), 0));
      end = scope->newLabel("end");
      // The counter is otherwise tested only after the body, so a var count of 0 would still run
      // one pass without this branch.
      results->addAsm(asmCommands_->BRZ(counter, end));
    }
    results->addAsm(asmCommands_->label(loop));
    const AsmEntry placeholder = asmCommands_->loop();
    placeholder.node->loopMark = constantCount;
    results->addAsm(placeholder);
    results->node = placeholder.node;
    results->setElementId(element.id);
    loopScope->setScopeKind(ScopeKind::loop);
    body = evaluate(child(node, 1), loopScope);
    if (body) {
      results->appendAsm(std::move(body->asmEntries));
      results->setValue(VarType::const_, ValueKind::none, body->lastValue());
    }
    // A count of 3 leaves 2, 1 and 0 after the passes; BRGZ jumps back on 2 and 1 and falls
    // through on 0, giving three passes.
    results->appendAsm(asmCommands_->ADDI(counter, counter, -1));
    results->addAsm(asmCommands_->BRGZ(counter, loop));
    if (!constantCount) {
      results->addAsm(asmCommands_->label(end));
    }
    Node::appendAnchoredChild(results->node, count->node);
    Node::appendChild(results->node, body ? body->node : nullptr);
  } else {
    Unrolling unrolling(*results, timingGraph_);
    for (uint32_t copy = 0; copy < times; ++copy) {
      body = evaluate(child(node, 1), loopScope->newChildScope("unroll"));
      if (!unrolling.add(body)) {
        break;
      }
      unrolling.suspend();
    }
    unrolling.finish();
  }
  // Only a var count can skip the body at run time. For repeat(0) the body is null, which already
  // keeps the return flag false.
  closeLoop(*results, body, timingGraph_, element, "done", !unroll && !constantCount);
  return results;
}

}  // namespace vorlix::compiler
