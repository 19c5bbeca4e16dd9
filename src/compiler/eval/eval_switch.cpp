// The switch statement: a chain of compares on a var expression, or the choice of
// one case at compile time for a constant one. There is no fall-through.
#include <optional>
#include <unordered_set>

#include "compiler/asm/asm_commands.h"
#include "compiler/asm/opcode_table.h"
#include "compiler/eval/eval_results.h"
#include "compiler/eval/operands.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frontend/expression.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {

using eval::child;

namespace {

// The I/O address the compare chain's delay is written to.
constexpr int32_t kSwitchDelayAddress = 26;
// Name of the constant evalSwitch reads through the switch's scope; its value is loaded into a
// register ahead of every case body.
constexpr const char* kWaitTrigger = "AWG_WAIT_TRIGGER";

// A null node is no case. The default label counts as a case too: makeCaseRecord tells it apart by
// its missing value.
bool isCase(const std::shared_ptr<Expression>& node) {
  return node && node->type == ExpressionType::eCOMMAND && node->commandType == CommandType::eCASE;
}

}  // namespace

// Three ways through: a single var builds a compare chain, with all cases laid out behind it; a
// constant picks one case here and yields only that one's entries; anything else is an error. Both
// working ways gather their cases with collectCases first.
Compiler::Results Compiler::evalSwitch(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  // The cases share this scope: it carries the trial flag, the mark that a case has matched and
  // the value of a return.
  const Scope switchScope = scope->newChildScope("switch");
  const Results expression = evaluate(child(node, 0), switchScope);
  if (!expression) {
    error(ErrorMessages::format(38, "switch"));
    return results;
  }
  results->text = "switch (" + expression->text + ")";
  const Element head(element_type::cond, results->text, scope->name(), currentLine_);
  timingGraph_.addUnique(head);
  timingGraph_.closeLink(head, false);
  timingGraph_.addUnique(head);
  const Element join(element_type::join);
  const Node_& body = child(node, 1);

  if (eval::isSingle(*expression, VarType::var)) {
    switchScope->setScopeKind(ScopeKind::branch);
    if (!body) {
      warning(ErrorMessages::format(206));
      return results;
    }
    const std::vector<Results> records = collectCases(body, switchScope, head, join, expression);
    timingGraph_.closeLink(join, false);
    // The expression's entries come first because the compares below read the register it leaves
    // its value in.
    results->appendAsm(expression->asmEntries);
    // Runs before the chain is appended, so of the entries only the expression's take the switch
    // element's id. Entries from the case bodies keep the ids they already have.
    results->setElementId(head.id);
    const AsmEntry branch = asmCommands_->branch();
    results->addAsm(branch);
    results->node = branch.node;
    // True until a default turns up: without one, a value that matches no case passes through the
    // switch and does nothing.
    branch.node->emptyBranch = true;

    // The chain's delay: a compare and a branch per case, and the final jump.
    AsmList chain;
    const int32_t delayRegister = nextUniqueId();
    // The records include the default. With two valued cases and a default, records.size() is 3,
    // which gives four times the cost of one brz and one addi, less 4.
    const int32_t delay =
        (opcodeCycles(opcode::brz) + opcodeCycles(opcode::addi)) * static_cast<int32_t>(records.size() + 1) - 4;
    // For ADDI, which yields a list of entries; the commands that yield a single one are pushed
    // directly.
    const auto add = [&chain](const AsmList& entries) {
      chain.insert(chain.end(), entries.begin(), entries.end());
    };
    add(asmCommands_->ADDI(delayRegister, 0, delay));
    chain.push_back(asmCommands_->SUSER(delayRegister, kSwitchDelayAddress));
    // Starts true so that the loop can clear it at the first valued case that does not return.
    results->returnFlag = true;
    const std::string end = scope->newLabel("end");
    const Value waitTrigger = switchScope->readConst(kWaitTrigger, true).value;
    const int32_t caseRegister = eval::lastRegister(*expression);
    AsmList blocks;
    AsmList defaultBlock;
    bool hasDefault = false;
    bool defaultReturns = false;
    bool returnsIfLoopsRun = true;  // every case and the default, loops or not
    // Lays out one body: load the trigger value, wait on it, run the body, jump to the end label.
    // That closing jump is what prevents fall-through. The record's entries are moved out, so a
    // record can be laid out only once.
    const auto block = [&](AsmList& target, const Results& record) {
      const int32_t wait = nextUniqueId();
      const auto load = asmCommands_->ADDI(wait, 0, waitTrigger);
      target.insert(target.end(), load.begin(), load.end());
      target.push_back(asmCommands_->WTRIG(wait, wait));
      target.insert(target.end(), std::make_move_iterator(record->asmEntries.begin()),
                    std::make_move_iterator(record->asmEntries.end()));
      target.push_back(asmCommands_->BRZ(0, end, true));
      Node::appendChild(branch.node, record->node);
    };
    for (const Results& record : records) {
      // No value marks the default. Its block is kept aside and placed after all the others,
      // wherever it stands in the source, as the chain reaches it only when every compare has
      // failed.
      if (record->values.empty()) {
        branch.node->emptyBranch = false;
        block(defaultBlock, record);
        hasDefault = true;
        defaultReturns = record->returnFlag;
        returnsIfLoopsRun = returnsIfLoopsRun && record->returnsIfLoopsRun();
        continue;
      }
      const int32_t compare = nextUniqueId();
      const std::string label = scope->newLabel("case");
      // Adding the negated case value leaves zero exactly on a match, which the BRZ then takes.
      // For case 3 the immediate is -3, so a register holding 3 gives 0 and one holding 5 gives 2.
      add(asmCommands_->ADDI(compare, caseRegister, eval::negateWrapped(record->lastValue().toInt())));
      chain.push_back(asmCommands_->BRZ(compare, label, false));
      blocks.push_back(asmCommands_->label(label));
      block(blocks, record);
      results->returnFlag = results->returnFlag && record->returnFlag;
      returnsIfLoopsRun = returnsIfLoopsRun && record->returnsIfLoopsRun();
    }
    chain.push_back(asmCommands_->NOP());
    std::string defaultLabel;
    // Reached when no compare branched: go to the default if there is one, otherwise past all the
    // blocks.
    if (hasDefault) {
      defaultLabel = scope->newLabel("default");
      chain.push_back(asmCommands_->BRZ(0, defaultLabel, false));
    } else {
      chain.push_back(asmCommands_->BRZ(0, end, false));
    }
    chain.insert(chain.end(), blocks.begin(), blocks.end());
    if (hasDefault) {
      chain.push_back(asmCommands_->label(defaultLabel));
      chain.insert(chain.end(), defaultBlock.begin(), defaultBlock.end());
    }
    chain.push_back(asmCommands_->label(end));
    results->appendAsm(std::move(chain));
    // Without a default, defaultReturns is still false, so a switch whose listed cases all return
    // does not count as returning.
    results->returnFlag = results->returnFlag && defaultReturns;
    results->returnIfLoopsRun = !results->returnFlag && hasDefault && returnsIfLoopsRun;
  } else if (eval::isConstLike(*expression)) {
    if (!body) {
      warning(ErrorMessages::format(206));
      return results;
    }
    std::vector<Results> records;
    {
      // On trial, so that cases not chosen do not write their values. evalCase and collectCases
      // lift the trial for a taken case and put it back afterwards.
      switchScope->setTrial(true);
      records = collectCases(body, switchScope, head, join, expression);
      switchScope->setTrial(false);
    }
    timingGraph_.closeLink(join, false);
    // Inside a definition the flag must speak for every case, so it starts true and is narrowed
    // below. Elsewhere it stays false through the loop, and the chosen case alone decides.
    if (inFunctionDefinition_) {
      results->returnFlag = true;
    }
    Results chosen;
    Results fallback;
    bool defaultReturns = false;
    bool returnsIfLoopsRun = true;
    const Value value = expression->lastValue();
    for (const Results& record : records) {
      if (record->values.empty()) {
        fallback = record;
        defaultReturns = record->returnFlag;
        returnsIfLoopsRun = returnsIfLoopsRun && record->returnsIfLoopsRun();
        continue;
      }
      // The default is only a fallback, whatever its position: for the value 2 with a default,
      // case 1 and case 2, the last one is chosen.
      if (eval::numericallyEqual(record->lastValue(), value)) {
        chosen = record;
      }
      results->returnFlag = results->returnFlag && record->returnFlag;
      returnsIfLoopsRun = returnsIfLoopsRun && record->returnsIfLoopsRun();
    }
    // Null when nothing matches and there is no default; the switch then adds no entries and no
    // node.
    const Results taken = chosen ? chosen : fallback;
    if (taken) {
      results->appendAsm(std::move(taken->asmEntries));
      if (!taken->returnFlag) {
        results->node = taken->node;
        if (!inFunctionDefinition_) {
          results->returnIfLoopsRun = taken->returnIfLoopsRun;
        }
      } else {
        // The body has already been evaluated, so the value of its return is read back from the
        // switch's scope.
        results->setValue(switchScope->getReturnValue());
        if (inFunctionDefinition_) {
          results->node = taken->node;
        } else {
          results->returnFlag = true;
          return results;
        }
      }
    }
    // As in the compare chain, a switch without a default cannot count as returning on every path.
    if (inFunctionDefinition_) {
      results->returnFlag = results->returnFlag && defaultReturns;
      results->returnIfLoopsRun = !results->returnFlag && fallback && returnsIfLoopsRun;
    }
  } else {
    error(ErrorMessages::format(38, "switch"));
  }
  timingGraph_.addLink(join, "", false);
  timingGraph_.addUnique(join);
  return results;
}

// The cases of one switch so far, in source order, with what the checks for a
// repeated case look up.
struct Compiler::CaseList {
  // Runs parallel to taken: evalCase appends to both together, and a label that throws before that
  // adds to neither.
  std::vector<Results> records;
  std::vector<bool> taken;
  std::unordered_set<int32_t> values;  // of the valued cases
  bool hasDefault = false;
};

// Walks a statement list, a lone case or a lone statement. A label opens a record through
// evalCase, and the statements after it are added to the newest record. A label's
// CompilerException is reported here, so the remaining cases are still examined.
std::vector<Compiler::Results> Compiler::collectCases(const Node_& body, const Scope& switchScope,
                                                      const Element& switchElement, const Element& joinElement,
                                                      const Results& expression) {
  CaseList cases;
  // Refers to the newest record's node, so it has to be dropped at each label; the next statement
  // then starts a chain on the new record.
  std::optional<NodeChain> chain;  // of the newest case
  const auto label = [&](const Node_& item) {
    try {
      evalCase(item, cases, switchScope, switchElement, expression);
    } catch (const CompilerException& e) {
      error(e.what());
    }
    chain.reset();
  };
  // A statement after a label belongs to that label's case; a taken case's
  // statements all write their values.
  const auto statement = [&](const Node_& item) {
    // A statement ahead of the first label has no record to join. It is reported and the walk
    // ends.
    if (cases.records.empty()) {
      error(ErrorMessages::format(26));
      return false;
    }
    const Results& record = cases.records.back();
    const bool wasTrial = switchScope->trial();
    if (cases.taken.back()) {
      switchScope->setTrial(false);
    }
    const Results evaluated = evaluate(item, switchScope);
    switchScope->setTrial(wasTrial);
    if (evaluated) {
      record->appendAsm(std::move(evaluated->asmEntries));
      if (!chain) {
        chain.emplace(record->node);
      }
      chain->append(evaluated->node);
      // Must come before the update of returnFlag, which returnsIfLoopsRun() reads. If the record
      // returns and the new statement returns only when its loops run, this becomes true and
      // returnFlag then becomes false.
      record->returnIfLoopsRun = !(record->returnFlag && evaluated->returnFlag) &&
                                 record->returnsIfLoopsRun() && evaluated->returnsIfLoopsRun();
      record->returnFlag = record->returnFlag && evaluated->returnFlag;
    }
    return true;
  };

  if (body->type == ExpressionType::eSTMTLIST) {
    for (size_t i = 0; i < body->children.size(); ++i) {
      const Node_& item = body->children[i];
      if (isCase(item)) {
        // Ends the previous case's path at the join before the next label adds its link from the
        // switch element.
        if (i != 0) {
          timingGraph_.closeLink(joinElement, false);
        }
        label(item);
      } else if (!statement(item)) {
        break;
      }
    }
  } else if (isCase(body)) {
    label(body);
  } else {
    statement(body);
  }
  // A member of a local is not moved implicitly, so without std::move the vector would be copied.
  return std::move(cases.records);
}

// Evaluates one label with its first statement: checks for repeats, decides whether the case is
// taken, then appends the record. A repeated value or second default is reported but still
// recorded.
void Compiler::evalCase(const Node_& caseNode, CaseList& cases, const Scope& switchScope,
                        const Element& switchElement, const Results& expression) {
  const Results record = makeCaseRecord(caseNode, switchScope, switchElement);
  const bool valued = !record->values.empty();
  if (valued) {
    // Repeats are found by integer value, the same one the compare chain uses.
    if (!cases.values.insert(record->lastValue().toInt()).second) {
      error(ErrorMessages::format(24, record->lastValue().toInt()), lineOr(caseNode->line));
    }
  } else if (cases.hasDefault) {
    error(ErrorMessages::format(25), lineOr(caseNode->line));
  }
  cases.hasDefault = cases.hasDefault || !valued;

  bool isTaken = true;
  // For a var expression the choice falls at run time, so each case is taken and keeps its code.
  if (!eval::isSingle(*expression, VarType::var)) {
    if (valued) {
      isTaken = eval::numericallyEqual(expression->lastValue(), record->lastValue());
      if (isTaken) {
        switchScope->setCaseMatched(true);
      }
    } else {
      // Taken only if no case ahead of it matched: in a switch on 1 with case 1 first, the default
      // finds the mark set.
      isTaken = !switchScope->caseMatched();
      switchScope->setCaseMatched(true);
    }
  }
  const bool wasTrial = switchScope->trial();
  if (isTaken) {
    switchScope->setTrial(false);
  }
  const Results statement = evaluate(child(caseNode, 1), switchScope);
  switchScope->setTrial(wasTrial);
  if (statement) {
    // A case not taken gives up its code but not its return flags, which evalSwitch needs from all
    // cases inside a function definition.
    if (isTaken) {
      record->asmEntries = std::move(statement->asmEntries);
      record->node = statement->node;
    }
    record->returnFlag = statement->returnFlag;
    record->returnIfLoopsRun = statement->returnIfLoopsRun;
  }
  cases.records.push_back(record);
  cases.taken.push_back(isTaken);
}

// Yields a record with the case's constant, or with no values for the default, and labels the link
// from the switch element to match. Throws when the value is not a single const or is negative, so
// such a label leaves no record.
Compiler::Results Compiler::makeCaseRecord(const Node_& caseNode, const Scope& switchScope,
                                           const Element& switchElement) {
  auto record = makeResults();
  const int32_t link = timingGraph_.addLink(switchElement, "", false);
  const Results value = evaluate(child(caseNode, 0), switchScope);
  if (!value) {
    timingGraph_.setLabel(link, "default");
    return record;
  }
  if (!eval::isSingle(*value, VarType::const_)) {
    throw CompilerException(ErrorMessages::format(23));
  }
  const Value caseValue = value->lastValue();
  // A fraction only warns. The record keeps the value as written: the compare chain later takes
  // its integer, while the constant choice compares the value itself.
  if (caseValue.toDouble() != static_cast<double>(caseValue.toInt())) {
    warning(ErrorMessages::format(28, caseValue.toDouble(), caseValue.toInt()));
  }
  if (caseValue.toInt() < 0) {
    throw CompilerException(ErrorMessages::format(27, caseValue.toInt()));
  }
  // The constant is part of the label, not a step of its own, so the element its evaluation left
  // is taken out of the graph.
  timingGraph_.removeElement(value->elementId);
  record->setValue(caseValue);
  timingGraph_.setLabel(link, "case " + caseValue.toString());
  return record;
}

}  // namespace vorlix::compiler
