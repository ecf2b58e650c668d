/*
 * Exercises a block program stored as a graph of blocks that refer to each other by id: next and
 * body links lead down, while parent and link kind lead back up. A separate list of stacks gives
 * heads their positions. The tests spawn loose blocks, list a head with add_stack, join the rest
 * with the insert calls, then compare downward walks with the upward links, since an edit has to
 * keep both in step. The revision number serves as evidence of whether a call changed the
 * workspace.
 */
#include "scratch/document/workspace.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace scratch::document;

namespace {

using Ids = std::vector<BlockId>;

// Descends into bodies as well as following next links, so use it where nexts would miss nested
// blocks.
Ids chain_of(const Workspace& ws, BlockId id) {
  Ids out;
  ws.collect_chain(id, out);
  return out;
}

/// Ids along next links only.
Ids nexts(const Workspace& ws, BlockId id) {
  Ids out;
  // Ends at an empty next link or at an id that no longer resolves. It has no guard against
  // cycles, so the corrupted-link test has to use chain_of instead.
  for (const Block* b = ws.find_block(id); b; b = b->next ? ws.find_block(*b->next) : nullptr) out.push_back(b->id);
  return out;
}

// A failed ASSERT_NE leaves just this helper, and the calling test carries on. For LinkKind::None
// the parent argument is ignored, so callers may pass 0.
void expect_parent(const Workspace& ws, BlockId id, BlockId parent, LinkKind link) {
  const Block* b = ws.find_block(id);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->link, link) << "block " << id;
  if (link != LinkKind::None) {
    EXPECT_EQ(b->parent, parent) << "block " << id;
  }
}

/// A registered stack hat → a → b, blocks of the given kinds.
struct Stack3 {
  // Has to stay declared above the ids: members are initialised in declaration order, and each id
  // comes from a spawn in this workspace.
  Workspace ws;
  BlockId hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  BlockId a = ws.spawn_block(BlockKind::MotorEnable);
  BlockId b = ws.spawn_block(BlockKind::MotionStart);
  // EXPECT is used because the ASSERT macros contain a return that does not compile in a
  // constructor.
  Stack3() {
    ws.add_stack(hat, 10, 20);
    EXPECT_TRUE(ws.insert_after(hat, a));
    EXPECT_TRUE(ws.insert_after(a, b));
  }
};

}  // namespace

TEST(Workspace, IdsAreNeverReused) {
  Workspace ws;
  EXPECT_EQ(ws.spawn_block(BlockKind::MotionStart), 1u);
  EXPECT_EQ(ws.spawn_block(BlockKind::MotionStart), 2u);
  EXPECT_EQ(ws.spawn_block(BlockKind::MotionStart), 3u);
  ws.remove_block(2);
  EXPECT_EQ(ws.find_block(2), nullptr);
  // The counter does not fall back into the gap: after 1, 2, 3 and the removal of 2, the next id
  // is 4, so an id held from before the removal cannot come to mean another block.
  EXPECT_EQ(ws.next_id(), 4u);
  EXPECT_EQ(ws.spawn_block(BlockKind::MotionStart), 4u);
  EXPECT_EQ(ws.find_block(4)->fields, Fields{});
  EXPECT_EQ(ws.find_block(ws.spawn_block(BlockKind::ControlWait))->fields, (Fields{{"secs", 1.0f}}));
}

TEST(Workspace, FreshWorkspacesNeverShareRevisions) {
  Workspace a;
  Workspace b;
  EXPECT_NE(a.revision(), b.revision());
  // Holds because b is constructed directly after a and neither has been edited yet. The gap of
  // 4294967296 keeps the revision ranges of the two apart.
  EXPECT_EQ(b.revision() - a.revision(), std::uint64_t{1} << 32);
}

TEST(Workspace, RefusedInsertsChangeNothing) {
  Stack3 s;
  const BlockId hat2 = s.ws.spawn_block(BlockKind::EventWhenFlagClicked);
  const BlockId wait = s.ws.spawn_block(BlockKind::ControlWait);
  const BlockId status = s.ws.spawn_block(BlockKind::SensorReadStatus);
  const BlockId loose = s.ws.spawn_block(BlockKind::MotionStop);
  // A detached chain x → y, to be inserted into its own subtree.
  const BlockId x = s.ws.spawn_block(BlockKind::ControlForever);
  const BlockId y = s.ws.spawn_block(BlockKind::MotionStart);
  ASSERT_TRUE(s.ws.insert_into_body(x, y));
  // Taken after the last setup insert, so a later difference can come only from the calls in the
  // table.
  const std::uint64_t rev = s.ws.revision();

  struct Case {
    const char* what;
    // Selects the call under test: true for insert_into_body, false for insert_after.
    bool body;
    BlockId target, chain;
  };
  const Case cases[] = {
      {"a hat after a block", false, s.a, hat2},
      {"a block after itself", false, s.a, s.a},
      {"after a block of its own subtree", false, y, x},
      {"into the body of a stack block", true, wait, loose},
      {"into the body of read status", true, status, loose},
      {"into its own body", true, x, x},
      {"a chain that still hangs from a block", false, loose, s.b},
      {"a missing target", false, 999, loose},
      {"a missing chain", false, s.b, 999},
  };
  // The rows share one workspace, so a row that was wrongly accepted could also upset the rows
  // after it; the trace names the row at fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.body ? s.ws.insert_into_body(c.target, c.chain) : s.ws.insert_after(c.target, c.chain));
    EXPECT_EQ(s.ws.revision(), rev);
  }
  EXPECT_EQ(nexts(s.ws, s.hat), (Ids{s.hat, s.a, s.b}));
  EXPECT_EQ(chain_of(s.ws, x), (Ids{x, y}));
  // Below a hat is fine.
  EXPECT_TRUE(s.ws.insert_after(hat2, loose));
  // An accepted insert moves the counter, which gives the equality checks in the loop their
  // meaning.
  EXPECT_GT(s.ws.revision(), rev);
}

TEST(Workspace, InsertSplicesWholeChains) {
  Workspace ws;
  const BlockId a = ws.spawn_block(BlockKind::MotorEnable);
  const BlockId b = ws.spawn_block(BlockKind::MotionStart);
  const BlockId c = ws.spawn_block(BlockKind::MotionStop);
  const BlockId d = ws.spawn_block(BlockKind::MotorDisable);
  ws.add_stack(a, 0, 0);
  ASSERT_TRUE(ws.insert_after(a, d));
  ASSERT_TRUE(ws.insert_after(b, c));
  // Here a → d and b → c already exist. The tail of the inserted chain takes over the old
  // follower, giving a → b → c → d, and d's parent changes from a to c.
  ASSERT_TRUE(ws.insert_after(a, b));
  EXPECT_EQ(nexts(ws, a), (Ids{a, b, c, d}));
  expect_parent(ws, d, c, LinkKind::Next);
  expect_parent(ws, b, a, LinkKind::Next);

  const BlockId loop = ws.spawn_block(BlockKind::ControlForever);
  const BlockId x = ws.spawn_block(BlockKind::ControlWait);
  const BlockId e = ws.spawn_block(BlockKind::MotorEnable);
  ASSERT_TRUE(ws.insert_into_body(loop, x));
  // An occupied body is filled from the front: e becomes the first block and x, until now the body
  // head, hangs below it by a Next link.
  ASSERT_TRUE(ws.insert_into_body(loop, e));
  EXPECT_EQ(ws.find_block(loop)->body, e);
  EXPECT_EQ(nexts(ws, e), (Ids{e, x}));
  expect_parent(ws, e, loop, LinkKind::Body);
  expect_parent(ws, x, e, LinkKind::Next);
  ASSERT_TRUE(ws.insert_after(d, loop));
  // Pre-order: a C-block's body comes before the blocks after it.
  EXPECT_EQ(chain_of(ws, a), (Ids{a, b, c, d, loop, e, x}));
}

TEST(Workspace, RemoveBlock) {
  {
    SCOPED_TRACE("a middle block");
    Stack3 s;
    s.ws.remove_block(s.a);
    EXPECT_EQ(nexts(s.ws, s.hat), (Ids{s.hat, s.b}));
    expect_parent(s.ws, s.b, s.hat, LinkKind::Next);
  }
  {
    SCOPED_TRACE("the first block of a body, and then its C-block");
    Workspace ws;
    const BlockId loop = ws.spawn_block(BlockKind::ControlRepeat);
    const BlockId m = ws.spawn_block(BlockKind::MotionStart);
    const BlockId n = ws.spawn_block(BlockKind::MotionStop);
    const BlockId after = ws.spawn_block(BlockKind::MotorDisable);
    ws.add_stack(loop, 0, 0);
    ASSERT_TRUE(ws.insert_into_body(loop, m));
    ASSERT_TRUE(ws.insert_after(m, n));
    ASSERT_TRUE(ws.insert_after(loop, after));
    ws.remove_block(m);
    EXPECT_EQ(ws.find_block(loop)->body, n);
    // Moving up into the body slot must also change n's link kind from Next to Body, with the loop
    // as parent instead of m.
    expect_parent(ws, n, loop, LinkKind::Body);
    const BlockId top = ws.spawn_block(BlockKind::MotorEnable);
    // Takes the loop off the stack list first, so it does not end up both listed as a head and
    // hanging from top.
    ws.detach_to_stack(loop);
    ws.add_stack(top, 0, 0);
    ASSERT_TRUE(ws.insert_after(top, loop));
    // A removed C-block takes its body with it, while the block below it closes the gap: loop and
    // n go, top and after remain.
    ws.remove_block(loop);
    EXPECT_EQ(ws.find_block(n), nullptr);
    EXPECT_EQ(nexts(ws, top), (Ids{top, after}));
    EXPECT_EQ(ws.blocks().size(), 2u);
  }
  {
    SCOPED_TRACE("a stack's head takes the stack");
    Stack3 s;
    const BlockId other = s.ws.spawn_block(BlockKind::MotionStop);
    s.ws.add_stack(other, 5, 5);
    // Removing a listed head differs from removing a middle block: a and b go too, and so does the
    // stack entry, leaving one block out of four.
    s.ws.remove_block(s.hat);
    EXPECT_EQ(s.ws.blocks().size(), 1u);
    EXPECT_EQ(s.ws.stacks(), (std::vector<StackEntry>{{other, 5, 5}}));
  }
  {
    SCOPED_TRACE("a missing id");
    Stack3 s;
    const auto rev = s.ws.revision();
    s.ws.remove_block(77);
    EXPECT_EQ(s.ws.revision(), rev);
  }
}

TEST(Workspace, DetachAndRestore) {
  Workspace ws;
  const BlockId hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  const BlockId loop = ws.spawn_block(BlockKind::ControlForever);
  const BlockId m = ws.spawn_block(BlockKind::MotionStart);
  const BlockId n = ws.spawn_block(BlockKind::ControlWait);
  ws.add_stack(hat, 1.5f, 2.5f);
  ASSERT_TRUE(ws.insert_after(hat, loop));
  ASSERT_TRUE(ws.insert_into_body(loop, m));
  ASSERT_TRUE(ws.insert_after(m, n));
  const Ids before = chain_of(ws, hat);

  // The returned record holds what an undo needs: the former parent and link kind for a hanging
  // block, or the position for a listed head.
  const DetachInfo info = ws.detach_to_stack(m);
  EXPECT_EQ(info, (DetachInfo{loop, LinkKind::Body, m, std::nullopt}));
  EXPECT_FALSE(ws.find_block(loop)->body);
  EXPECT_EQ(nexts(ws, m), (Ids{m, n}));  // the part below moves along
  // Despite its name, detach_to_stack adds no stack entry. Until the caller attaches or lists it,
  // the part has no root.
  EXPECT_EQ(ws.root_of(n), std::nullopt);
  EXPECT_EQ(ws.stacks().size(), 1u);

  EXPECT_TRUE(ws.attach(m, info.parent, info.link));
  EXPECT_EQ(chain_of(ws, hat), before);
  EXPECT_EQ(ws.root_of(n), hat);

  const DetachInfo head = ws.detach_to_stack(hat);
  // A head has no parent to go back to, so parent is 0 and the position is filled in; restoring it
  // takes add_stack rather than attach.
  EXPECT_EQ(head, (DetachInfo{0, LinkKind::None, hat, Position{1.5f, 2.5f}}));
  EXPECT_TRUE(ws.stacks().empty());
  EXPECT_EQ(ws.root_of(m), std::nullopt);
  ws.add_stack(hat, 1.5f, 2.5f);
  ws.add_stack(hat, 1.5f, 2.5f);
  // add_stack does not look for duplicates, so callers must avoid listing a head twice.
  EXPECT_EQ(ws.stacks().size(), 2u);  // listed twice, as asked
}

TEST(Workspace, AttachRefusesCyclesAndSecondParents) {
  Workspace ws;
  const BlockId loop = ws.spawn_block(BlockKind::ControlForever);
  const BlockId m = ws.spawn_block(BlockKind::MotionStart);
  const BlockId other = ws.spawn_block(BlockKind::MotionStop);
  ws.add_stack(loop, 0, 0);
  ASSERT_TRUE(ws.insert_into_body(loop, m));

  EXPECT_FALSE(ws.attach(loop, m, LinkKind::Next));      // loop would follow its own body block
  EXPECT_FALSE(ws.attach(loop, loop, LinkKind::Body));
  EXPECT_FALSE(ws.attach(m, other, LinkKind::Next));     // m already hangs from loop
  // The refusals must leave no half-written link, neither in the loop's chain nor in m's next
  // slot.
  EXPECT_EQ(chain_of(ws, loop), (Ids{loop, m}));
  EXPECT_FALSE(ws.find_block(m)->next);

  // Replacing an occupied slot leaves the displaced block unattached, not with a stale parent.
  EXPECT_TRUE(ws.attach(other, loop, LinkKind::Body));
  // Unlike insert_into_body, attach does not chain the old occupant below the new one, so a caller
  // that wants to keep m in the program must place it again.
  expect_parent(ws, m, 0, LinkKind::None);
  ws.remove_block(m);  // would have rewritten loop's body through the stale link
  EXPECT_EQ(ws.find_block(loop)->body, other);
}

TEST(Workspace, RootOf) {
  Workspace ws;
  const BlockId hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
  const BlockId l1 = ws.spawn_block(BlockKind::ControlForever);
  const BlockId l2 = ws.spawn_block(BlockKind::ControlRepeat);
  const BlockId l3 = ws.spawn_block(BlockKind::ControlRepeat);
  const BlockId deep = ws.spawn_block(BlockKind::MotionStart);
  ws.add_stack(hat, 0, 0);
  ASSERT_TRUE(ws.insert_after(hat, l1));
  ASSERT_TRUE(ws.insert_into_body(l1, l2));
  ASSERT_TRUE(ws.insert_into_body(l2, l3));
  ASSERT_TRUE(ws.insert_into_body(l3, deep));
  // The climb passes through three nested bodies: deep, l3, l2, l1, then hat, which is returned
  // because it is a listed stack head.
  EXPECT_EQ(ws.root_of(deep), hat);
  EXPECT_EQ(ws.root_of(hat), hat);
  EXPECT_EQ(ws.root_of(999), std::nullopt);
  const auto rev = ws.revision();
  EXPECT_EQ(ws.block_shape(l1), BlockShape::CBlock);
  EXPECT_EQ(ws.block_shape(999), std::nullopt);
  EXPECT_EQ(ws.revision(), rev);
  ws.detach_to_stack(l2);
  // Detaching l2 carries l3 and deep along. The climb now ends at l2, which is not listed, so
  // there is no root.
  EXPECT_EQ(ws.root_of(deep), std::nullopt);
}

TEST(Workspace, EveryChangeRaisesTheRevision) {
  Stack3 s;
  auto rev = s.ws.revision();
  // Resets the baseline on each call, so a check covers just the operation since the previous one.
  const auto changed = [&] {
    const bool c = s.ws.revision() > rev;
    rev = s.ws.revision();
    return c;
  };
  (void)s.ws.block_mut(s.a);
  // Asking for mutable access counts as a change even if nothing is written, as the workspace
  // cannot see later writes through the pointer.
  EXPECT_TRUE(changed());
  s.ws.detach_to_stack(s.b);
  EXPECT_TRUE(changed());
  s.ws.attach(s.b, s.a, LinkKind::Next);
  EXPECT_TRUE(changed());
  s.ws.remove_chain(s.a);
  EXPECT_TRUE(changed());
  // b was attached again before the removal, so remove_chain takes a and b and leaves the hat.
  EXPECT_EQ(s.ws.blocks().size(), 1u);
}

// Links set by hand (as a corrupted program could hold them) must not hang any walk.
TEST(Workspace, WalksEndOnCorruptedLinks) {
  Workspace ws;
  const BlockId a = ws.spawn_block(BlockKind::ControlForever);
  const BlockId b = ws.spawn_block(BlockKind::MotionStart);
  ws.add_stack(a, 0, 0);
  ASSERT_TRUE(ws.insert_after(a, b));
  ws.block_mut(b)->next = a;   // a → b → a …
  ws.block_mut(a)->body = a;   // and a body that is the block itself
  ws.block_mut(a)->link = LinkKind::Next;
  // Closes the upward direction too: a names b as parent and b names a, so a climb without a guard
  // would circle forever.
  ws.block_mut(a)->parent = b;
  EXPECT_EQ(chain_of(ws, a), (Ids{a, b}));  // each block once
  // There is no root even though a is a listed stack, because a also claims a parent.
  EXPECT_EQ(ws.root_of(b), std::nullopt);
  EXPECT_FALSE(ws.insert_after(b, a));
  ws.remove_chain(a);
  // Removal has to cope with meeting a again through both its own body and b's next link.
  EXPECT_TRUE(ws.blocks().empty());
}
