// The if statement, the if/else statement and the conditional expression. A
// constant condition is decided at compile time; a var condition becomes a
// branch on its register.
#include "compiler/asm/asm_commands.h"
#include "compiler/eval/eval_results.h"
#include "compiler/eval/operands.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frontend/expression.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {

using eval::child;

namespace {

// Compiles two-way choices: the if statement, if/else and the conditional expression. Each
// evaluates its condition first and sorts it: a var gives branch code holding every path, a
// constant keeps only the chosen path's code, and anything else is an error. Alongside the
// instructions, each method records the choice in the shared timing graph. If/else and the
// conditional expression still evaluate the path a constant rules out, with the enclosing scope on
// trial, and leave its code out.
enum class Condition { runtime, folded, invalid };

Condition classify(const EvalResults& condition) {
  if (eval::isSingle(condition, VarType::var)) {
    return Condition::runtime;
  }
  return eval::isConstLike(condition) ? Condition::folded : Condition::invalid;
}

// Sets a scope's trial flag for as long as it lives, then restores the flag.
class Trial {
 public:
  // The old flag is saved before the body sets it, so when one trial runs inside another on the
  // same scope, the inner one restores true and the outer stays in force.
  explicit Trial(const std::shared_ptr<Resources>& scope) : scope_(scope), saved_(scope->trial()) {
    scope_->setTrial(true);
  }
  // Runs during exception unwinding too, so an evaluation that throws cannot leave the scope on
  // trial.
  ~Trial() { scope_->setTrial(saved_); }
  // A copy would restore the flag a second time, at the end of its own life, possibly while
  // another trial is active.
  Trial(const Trial&) = delete;
  Trial& operator=(const Trial&) = delete;

 private:
  // Shared ownership keeps the scope alive until the destructor has restored its flag.
  std::shared_ptr<Resources> scope_;
  bool saved_;
};

}  // namespace

// The flag is set on one scope while the evaluation runs in another; callers pass the enclosing
// scope and a fresh child of it. The guard ends on return, so what is evaluated afterwards is no
// longer on trial.
Compiler::Results Compiler::evaluateOnTrial(const Node_& node, const Scope& trialScope,
                                            const Scope& evaluationScope) {
  const Trial trial(trialScope);
  return evaluate(node, evaluationScope);
}

Compiler::Results Compiler::evalIf(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  const std::string end = scope->newLabel("end");
  const Results condition = evaluate(child(node, 0), scope->newChildScope("if-args"));
  if (!condition) {
    error(ErrorMessages::format(38, "if"));
    return results;
  }
  results->text = "if (" + condition->text + ")";
  const Element head(element_type::cond, results->text, scope->name(), currentLine_);
  // The condition's own element gives way to the head, which shows the same text inside "if
  // (...)".
  timingGraph_.removeElement(condition->elementId);
  timingGraph_.closeLink(head, false);
  timingGraph_.addUnique(head);
  const Element join(element_type::join, std::string(), scope->name(), 0);
  const Scope body = scope->newChildScope("if");
  // These mark the path a constant condition rules out. Both stay false for a run-time condition,
  // where either path may be taken.
  bool neverFalse = false;
  bool neverTrue = false;

  switch (classify(*condition)) {
    case Condition::runtime: {
      timingGraph_.addLink(head, "true", false);
      results->appendAsm(condition->asmEntries);
      const AsmEntry branch = asmCommands_->branch();
      results->addAsm(branch);
      results->node = branch.node;
      // There is no else part, so the node is marked at once as having an empty path; only the
      // true path can add a child to it.
      branch.node->emptyBranch = true;
      // A false condition jumps to the end label, past the whole body; a true one falls through
      // into it.
      results->appendAsm(branchIfFalse(condition, end));
      results->setElementId(head.id);
      results->addAsm(asmCommands_->label(scope->newLabel("if")));
      // The kind is set before the body is evaluated, so it is already in place while nested
      // statements are compiled.
      body->setScopeKind(ScopeKind::branch);
      if (const Results statement = evaluate(child(node, 1), body->newChildScope("if-body"))) {
        results->appendAsm(std::move(statement->asmEntries));
        Node::appendChild(branch.node, statement->node);
      }
      AsmEntry endLabel = asmCommands_->label(end);
      // Ties the end label to the join element, the point in the graph where both paths meet.
      endLabel.elementId = join.id;
      results->addAsm(endLabel);
      break;
    }
    case Condition::folded:
      if (condition->lastValue().toInt() != 0) {
        if (const Results statement = evaluate(child(node, 1), body)) {
          results->appendAsm(std::move(statement->asmEntries));
          results->setValue(statement->lastValue());
          results->node = statement->node;
          // A body that is certain to run passes on its return flags. The run-time case leaves
          // them alone, because there the body may be skipped.
          results->returnFlag = statement->returnFlag;
          results->returnIfLoopsRun = statement->returnIfLoopsRun;
        }
        timingGraph_.addLink(head, "true", false);
        neverFalse = true;
      } else {
        // With a constant zero the body is not evaluated at all; only its link is recorded, marked
        // as never taken.
        timingGraph_.addLink(head, "true", true);
        neverTrue = true;
      }
      break;
    case Condition::invalid:
      error(ErrorMessages::format(38, "if"), lineOr(child(node, 0)->line));
      break;
  }
  timingGraph_.addLink(head, "false", false);
  // The two closes take the flags in the reverse of the order in which the links were added: the
  // false path first, then the true one.
  timingGraph_.closeLink(join, neverFalse);
  timingGraph_.closeLink(join, neverTrue);
  timingGraph_.addAndOpen(join);
  return results;
}

Compiler::Results Compiler::evalIfElse(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  const Node_& conditionNode = child(node, 0);
  const Results condition = evaluate(conditionNode, scope->newChildScope("if-args"));
  if (!condition) {
    error(ErrorMessages::format(38, "if"));
    return results;
  }
  results->text = "if (" + condition->text + ")";
  const Element head(element_type::cond, results->text, scope->name(), currentLine_);
  timingGraph_.closeLink(head, false);
  timingGraph_.addUnique(head);
  const Element join(element_type::join, std::string(), scope->name(), 0);

  switch (classify(*condition)) {
    case Condition::runtime: {
      timingGraph_.addLink(head, "true", false);
      results->appendAsm(condition->asmEntries);
      const std::string thenLabel = scope->newLabel("if");
      const std::string elseLabel = scope->newLabel("else");
      const std::string end = scope->newLabel("end");
      const AsmEntry branch = asmCommands_->branch();
      results->addAsm(branch);
      results->node = branch.node;
      // Only the false case needs a jump; a true condition runs on into the code placed under the
      // first label.
      results->appendAsm(branchIfFalse(condition, elseLabel));
      results->setElementId(head.id);

      const Scope thenScope = scope->newChildScope("if-true");
      thenScope->setScopeKind(ScopeKind::branch);
      // Both paths are evaluated here, but their code is appended further down between the labels,
      // so evaluation follows the graph links while appendPath fixes the layout.
      const Results taken = evaluate(child(node, 1), thenScope->newChildScope("if-true-body"));
      timingGraph_.addLink(head, "false", false);
      const Scope elseScope = scope->newChildScope("if-false");
      elseScope->setScopeKind(ScopeKind::branch);
      const Results otherwise = evaluate(child(node, 2), elseScope->newChildScope("if-false-body"));

      // Moving the code out empties the path's own list, so a path may be appended only once. Its
      // return flags are untouched and are still read below. A path without results marks the
      // branch node as having an empty side.
      const auto appendPath = [&](const Results& path) {
        if (path) {
          results->appendAsm(std::move(path->asmEntries));
          Node::appendChild(branch.node, path->node);
        } else {
          branch.node->emptyBranch = true;
        }
      };
      results->addAsm(asmCommands_->label(thenLabel));
      appendPath(taken);
      // Evaluating the two paths may have moved the current line on; this puts the closing jump
      // back on the line of the condition.
      asmCommands_->line = conditionNode->line;
      // Without this jump the true path would run on into the else code.
      results->addAsm(asmCommands_->JMP(end));
      results->addAsm(asmCommands_->label(elseLabel));
      appendPath(otherwise);
      AsmEntry endLabel = asmCommands_->label(end);
      endLabel.elementId = join.id;
      results->addAsm(endLabel);
      // The statement returns for certain only if both paths do. The weaker flag is considered
      // only when that fails, so the two are never set together here.
      if (taken && otherwise) {
        results->returnFlag = taken->returnFlag && otherwise->returnFlag;
        results->returnIfLoopsRun =
            !results->returnFlag && taken->returnsIfLoopsRun() && otherwise->returnsIfLoopsRun();
      }
      timingGraph_.closeLink(join, false);
      timingGraph_.closeLink(join, false);
      break;
    }
    case Condition::folded: {
      // The branch not taken is still checked, on trial, so its writes keep no value.
      const bool isTrue = condition->lastValue().toInt() != 0;
      timingGraph_.addLink(head, isTrue ? "false" : "true", true);
      // With a condition of 1, child 2 is evaluated on trial and then child 1 for real; with 0 it
      // is the other way round. The trial has ended before the taken branch starts, so that
      // branch's writes count.
      const Results dropped = isTrue
                                  ? evaluateOnTrial(child(node, 2), scope, scope->newChildScope("if-false"))
                                  : evaluateOnTrial(child(node, 1), scope, scope->newChildScope("if-true"));
      timingGraph_.addLink(head, isTrue ? "true" : "false", false);
      const Results taken = isTrue ? evaluate(child(node, 1), scope->newChildScope("if-true"))
                                   : evaluate(child(node, 2), scope->newChildScope("if-false"));
      if (taken) {
        results->appendAsm(std::move(taken->asmEntries));
        results->setValue(taken->lastValue());
        results->returnFlag = taken->returnFlag;
        results->returnIfLoopsRun = taken->returnIfLoopsRun;
        results->node = taken->node;
      }
      // While a function is checked at its definition, a condition built on a parameter says
      // nothing about later calls. The flags just copied from the taken branch are therefore
      // replaced, and both branches must return.
      if (inFunctionDefinition_) {
        results->returnFlag = taken && dropped && taken->returnFlag && dropped->returnFlag;
        results->returnIfLoopsRun =
            !results->returnFlag && taken && dropped && taken->returnsIfLoopsRun() && dropped->returnsIfLoopsRun();
      }
      // The taken branch was linked last and is closed first; the second close, marked true,
      // belongs to the dropped one.
      timingGraph_.closeLink(join, false);
      timingGraph_.closeLink(join, true);
      break;
    }
    case Condition::invalid:
      error(ErrorMessages::format(38, "if"), lineOr(conditionNode->line));
      break;
  }
  timingGraph_.addUnique(join);
  timingGraph_.addLink(join, "", false);
  return results;
}

Compiler::Results Compiler::evalConditional(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  const Results condition = evaluate(child(node, 0), scope);
  if (!condition) {
    error(ErrorMessages::format(31));
    return results;
  }
  timingGraph_.removeElement(condition->elementId);
  // An operand's own element is removed because the whole expression is recorded as a single
  // element at the end of the method.
  const auto evaluateOperand = [&](size_t index, const char* scopeName) {
    const Results operand = evaluate(child(node, index), scope->newChildScope(scopeName));
    if (operand) {
      timingGraph_.removeElement(operand->elementId);
    }
    return operand;
  };
  // The arguments are the true and false operands in source order; a null operand contributes
  // empty text.
  const auto text = [&](const Results& taken, const Results& otherwise) {
    return "(" + condition->text + ") ? " + (taken ? taken->text : std::string()) + " : " +
           (otherwise ? otherwise->text : std::string());
  };

  switch (classify(*condition)) {
    case Condition::runtime: {
      const std::string elseLabel = scope->newLabel("else");
      const std::string end = scope->newLabel("end");
      results->appendAsm(condition->asmEntries);
      const AsmEntry branch = asmCommands_->branch();
      results->addAsm(branch);
      results->node = branch.node;
      results->appendAsm(branchIfFalse(condition, elseLabel));
      const Results taken = evaluateOperand(1, "if");
      const Results otherwise = evaluateOperand(2, "else");
      // Both paths write this one register, so code after the end label can read the result
      // without knowing which path ran.
      const int32_t reg = nextUniqueId();
      results->setValue(VarType::var, reg);
      // Each operand leaves its value in the result register.
      const auto place = [&](const Results& operand) {
        if (!operand) {
          return true;
        }
        if (eval::isSingle(*operand, VarType::var)) {
          results->appendAsm(operand->asmEntries);
          results->appendAsm(asmCommands_->ADDI(reg, operand->values.front().reg, 0));
        } else if (eval::isConstLike(*operand)) {
          // A constant operand enters the register as an integer, loaded with 0 as the source.
          results->appendAsm(asmCommands_->ADDI(reg, 0, operand->lastValue().toInt()));
        } else {
          error(ErrorMessages::format(220, eval::typeName(*operand)));
          return false;
        }
        return true;
      };
      // A failed operand abandons the whole expression: the code gathered so far is discarded, and
      // the early return also skips the timing element below.
      if (!place(taken)) {
        return makeResults();
      }
      results->addAsm(asmCommands_->JMP(end));
      results->addAsm(asmCommands_->label(elseLabel));
      if (!place(otherwise)) {
        return makeResults();
      }
      results->addAsm(asmCommands_->label(end));
      results->text = text(taken, otherwise);
      break;
    }
    case Condition::folded: {
      // The operand not taken contributes its text only; its writes keep no value.
      const bool isTrue = condition->lastValue().toInt() != 0;
      // The same steps as evaluateOperand, but with the enclosing scope on trial for the length of
      // the evaluation.
      const auto dropOperand = [&](size_t index, const char* scopeName) {
        const Results operand = evaluateOnTrial(child(node, index), scope, scope->newChildScope(scopeName));
        if (operand) {
          timingGraph_.removeElement(operand->elementId);
        }
        return operand;
      };
      // The dropped operand goes first and its trial is over before the taken one is evaluated, so
      // only the taken operand's writes keep their values.
      const Results otherwise = isTrue ? dropOperand(2, "else") : dropOperand(1, "if");
      const Results taken = isTrue ? evaluateOperand(1, "if") : evaluateOperand(2, "else");
      if (taken) {
        if (eval::isSingle(*taken, VarType::var)) {
          results->appendAsm(taken->asmEntries);
          // Copying into a fresh register keeps the result apart from the variable: in 1 ? x : y,
          // a later x++ does not change the value chosen here.
          const int32_t reg = nextUniqueId();
          results->setValue(VarType::var, reg);
          results->appendAsm(asmCommands_->ADDI(reg, taken->values.front().reg, 0));
        } else {
          results->setValue(taken->singleVarType(), taken->singleValueKind(), taken->lastValue());
        }
        // The names follow the outcome, not the source. When the condition is 0, the taken operand
        // is the third child, so the arguments are swapped back into source order.
        results->text = isTrue ? text(taken, otherwise) : text(otherwise, taken);
      }
      break;
    }
    case Condition::invalid:
      error(ErrorMessages::format(31));
      break;
  }
  // Built last because it takes the finished text. After an invalid condition it is still
  // recorded, with the text left empty.
  const Element element(element_type::inst, results->text, scope->name(), currentLine_);
  results->setElementId(element.id);
  timingGraph_.closeLink(element, false);
  timingGraph_.addAndOpen(element);
  return results;
}

}  // namespace vorlix::compiler
