#include "compiler/asm/node.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vorlix::compiler {
namespace {

std::shared_ptr<Node> node(NodeType type = NodeType::play) {
  auto made = std::make_shared<Node>();
  made->type = type;
  return made;
}

void link(const std::shared_ptr<Node>& owner, std::shared_ptr<Node> Node::*field, const std::shared_ptr<Node>& child) {
  (*owner).*field = child;
  child->parent = owner;
}

TEST(NodeReplaceChild, ReplacesTheLinkThatHoldsTheOldNode) {
  const auto owner = node(NodeType::loop);
  const auto old = node();
  const auto replacement = node();
  // next before body: an owner holding the node in both changes its next only.
  owner->next = old;
  owner->body = old;
  Node::replaceChild(owner, old, replacement);
  EXPECT_EQ(owner->next, replacement);
  EXPECT_EQ(owner->body, old);
  EXPECT_EQ(replacement->parent.lock(), owner);
  Node::replaceChild(owner, old, nullptr);
  EXPECT_EQ(owner->body, nullptr);

  // A branch replaces its first equal alternative, or erases it for null.
  const auto branch = node(NodeType::branch);
  const auto other = node();
  branch->branches = {other, old, old};
  Node::replaceChild(branch, old, replacement);
  EXPECT_EQ(branch->branches, (std::vector<std::shared_ptr<Node>>{other, replacement, old}));
  Node::replaceChild(branch, old, nullptr);
  EXPECT_EQ(branch->branches, (std::vector<std::shared_ptr<Node>>{other, replacement}));

  // A node the owner does not hold changes nothing but the replacement's parent.
  Node::replaceChild(owner, other, nullptr);
  EXPECT_EQ(owner->next, replacement);
  Node::replaceChild(nullptr, old, replacement);
}

TEST(RemoveNode, TheSuccessorTakesThePlace) {
  // A chain, a branch alternative and a loop body: each time the removed
  // node's successor moves into its place under its parent.
  for (auto field : {&Node::next, &Node::body}) {
    const auto owner = node(NodeType::loop);
    const auto removed = node();
    const auto successor = node();
    link(owner, field, removed);
    link(removed, &Node::next, successor);
    removeNode(removed);
    EXPECT_EQ((*owner).*field, successor);
    EXPECT_EQ(successor->parent.lock(), owner);
    EXPECT_EQ(removed->next, nullptr);
  }
  const auto branch = node(NodeType::branch);
  const auto first = node();
  const auto removed = node();
  const auto successor = node();
  branch->branches = {first, removed};
  removed->parent = branch;
  link(removed, &Node::next, successor);
  removeNode(removed);
  EXPECT_EQ(branch->branches, (std::vector<std::shared_ptr<Node>>{first, successor}));
}

TEST(RemoveNode, WithoutSuccessorOrParent) {
  // The last alternative of a branch is erased.
  const auto branch = node(NodeType::branch);
  const auto last = node();
  branch->branches = {last};
  last->parent = branch;
  removeNode(last);
  EXPECT_TRUE(branch->branches.empty());

  // Without a live parent only the node's own links go.
  const auto orphan = node();
  const auto successor = node();
  link(orphan, &Node::next, successor);
  removeNode(orphan);
  EXPECT_EQ(orphan->next, nullptr);
  removeNode(nullptr);
}

// Body and alternatives are taken apart too: the body's head is removed (its
// successor becomes the body), every alternative leaves the branch.
TEST(RemoveNode, RemovesBodyAndAlternatives) {
  const auto loop = node(NodeType::loop);
  const auto head = node();
  const auto second = node();
  link(loop, &Node::body, head);
  link(head, &Node::next, second);
  const auto branch = node(NodeType::branch);
  const auto left = node();
  const auto right = node();
  branch->branches = {left, right};
  left->parent = branch;
  right->parent = branch;
  link(head, &Node::body, branch);

  removeNode(loop);
  EXPECT_EQ(loop->body, second);
  EXPECT_EQ(second->parent.lock(), loop);
  EXPECT_EQ(head->next, nullptr);
  EXPECT_EQ(head->body, nullptr);
  EXPECT_TRUE(branch->branches.empty());
}

}  // namespace
}  // namespace vorlix::compiler
