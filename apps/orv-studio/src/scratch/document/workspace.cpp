/*
 * Keeps a program's blocks in a map by id and edits the links between them. A link is stored
 * twice, as the parent's next or body slot and as the child's parent and link, so an edit has to
 * change both sides. A new block starts loose until add_stack or an insert places it; a drag runs
 * detach_to_stack, followed by an insert, add_stack, attach or a removal. Changes raise the
 * revision that caches compare.
 */
#include "scratch/document/workspace.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>

namespace scratch::document {

namespace {
std::atomic<std::uint64_t> g_workspaces{0};
}

// Relaxed order is enough, since only a distinct number is needed. The low 32 bits are left for
// counting changes.
Workspace::Workspace() : revision_(g_workspaces.fetch_add(1, std::memory_order_relaxed) << 32) {}

// The pointer stays valid until this block is erased; adding other blocks does not move it.
const Block* Workspace::find_block(BlockId id) const {
  const auto it = blocks_.find(id);
  return it == blocks_.end() ? nullptr : &it->second;
}

std::optional<BlockShape> Workspace::block_shape(BlockId id) const {
  const Block* b = find_block(id);
  if (!b) return std::nullopt;
  return spec(b->kind).shape;
}

void Workspace::collect_chain(BlockId id, std::vector<BlockId>& out) const {
  // Iterative, and each block at most once: a corrupted link cannot hang, repeat a block or
  // overflow the stack.
  std::unordered_set<BlockId> seen;
  // Holds where to resume after each body. For A with body B and next C, C waits here while B is
  // walked, giving A, B, C.
  std::vector<BlockId> pending{id};
  while (!pending.empty()) {
    std::optional<BlockId> cur = pending.back();
    pending.pop_back();
    while (cur) {
      const Block* b = find_block(*cur);
      if (!b || !seen.insert(*cur).second) break;
      out.push_back(*cur);
      if (b->body) {
        // The body goes before the blocks after this one: finish it first.
        if (b->next) pending.push_back(*b->next);
        cur = b->body;
        continue;
      }
      cur = b->next;
    }
  }
}

bool Workspace::in_subtree(BlockId root, BlockId needle) const {
  std::vector<BlockId> ids;
  collect_chain(root, ids);
  return std::find(ids.begin(), ids.end(), needle) != ids.end();
}

bool Workspace::can_attach(BlockId target, BlockId chain) const {
  if (target == chain) return false;
  const Block* t = find_block(target);
  const Block* c = find_block(chain);
  if (!t || !c) return false;
  if (spec(c->kind).shape == BlockShape::Hat) return false;
  // A chain that still hangs from a block would get a second parent.
  if (c->link != LinkKind::None) return false;
  // Hanging a chain below one of its own blocks would close a loop.
  return !in_subtree(chain, target) && !in_subtree(target, chain);
}

std::optional<BlockId> Workspace::root_of(BlockId id) const {
  const Block* b = find_block(id);
  if (!b) return std::nullopt;
  BlockId head = id;
  for (std::size_t steps = 0; b->link != LinkKind::None && steps < blocks_.size(); ++steps) {
    const Block* p = find_block(b->parent);
    if (!p) break;
    head = b->parent;
    b = p;
  }
  // A head that is not registered, such as that of a detached chain, yields none.
  for (const auto& s : stacks_)
    if (s.root == head) return head;
  return std::nullopt;
}

// The revision rises before the caller writes, so the write has to be finished before a cache
// keyed by the revision is rebuilt.
Block* Workspace::block_mut(BlockId id) {
  bump();
  const auto it = blocks_.find(id);
  return it == blocks_.end() ? nullptr : &it->second;
}

BlockId Workspace::spawn_block(BlockKind kind) {
  bump();
  // Ids start at 1 and are not reused, so the id of a deleted block finds nothing.
  const BlockId id = next_id_++;
  Block b;
  b.id = id;
  b.kind = kind;
  b.fields = default_fields(kind);
  blocks_.emplace(id, std::move(b));
  return id;
}

// Clears only the block's own link; a parent that still points to it must be cut off first with
// detach_to_stack.
void Workspace::add_stack(BlockId id, float x, float y) {
  if (auto it = blocks_.find(id); it != blocks_.end()) it->second.link = LinkKind::None;
  stacks_.push_back({id, x, y});
  bump();
}

BlockId Workspace::last_of_chain(BlockId id) const {
  BlockId last = id;
  const Block* b = find_block(id);
  for (std::size_t steps = 0; b && b->next && steps < blocks_.size(); ++steps) {
    const Block* n = find_block(*b->next);
    if (!n) break;
    last = *b->next;
    b = n;
  }
  return last;
}

std::optional<BlockId>* Workspace::slot(Block& parent, LinkKind link) {
  switch (link) {
    case LinkKind::Next: return &parent.next;
    case LinkKind::Body: return &parent.body;
    case LinkKind::None: break;
  }
  return nullptr;
}

// Callers check with can_attach first: at() throws on a missing id, and link must not be None.
// Putting C, D after A in the chain A, B sets D.next to B and B's parent to D, then A.next to C,
// giving A, C, D, B.
void Workspace::splice(BlockId target, LinkKind link, BlockId chain) {
  std::optional<BlockId>& s = *slot(blocks_.at(target), link);
  if (s) {
    // The block that held the slot follows the inserted chain's last block.
    const BlockId old = *s;
    const BlockId last = last_of_chain(chain);
    blocks_.at(last).next = old;
    if (auto it = blocks_.find(old); it != blocks_.end()) {
      it->second.parent = last;
      it->second.link = LinkKind::Next;
    }
  }
  s = chain;
  Block& c = blocks_.at(chain);
  c.parent = target;
  c.link = link;
  bump();
}

bool Workspace::insert_after(BlockId target, BlockId chain) {
  if (!can_attach(target, chain)) return false;
  splice(target, LinkKind::Next, chain);
  return true;
}

bool Workspace::insert_into_body(BlockId target, BlockId chain) {
  if (block_shape(target) != BlockShape::CBlock || !can_attach(target, chain)) return false;
  splice(target, LinkKind::Body, chain);
  return true;
}

// Replaces what the slot holds, where splice would keep it in the chain. The revision rises even
// on a refusal.
bool Workspace::attach(BlockId child, BlockId parent, LinkKind link) {
  bump();
  auto c = blocks_.find(child);
  auto p = blocks_.find(parent);
  if (c == blocks_.end() || p == blocks_.end() || link == LinkKind::None) return false;
  if (child == parent || c->second.link != LinkKind::None || in_subtree(child, parent)) return false;
  std::optional<BlockId>& s = *slot(p->second, link);
  if (s && *s != child) {
    // The displaced block keeps its chain but no longer claims this parent.
    if (auto d = blocks_.find(*s); d != blocks_.end()) d->second.link = LinkKind::None;
  }
  s = child;
  c->second.parent = parent;
  c->second.link = link;
  return true;
}

DetachInfo Workspace::detach_to_stack(BlockId id) {
  bump();
  DetachInfo info;
  info.id = id;
  auto it = blocks_.find(id);
  if (it != blocks_.end() && it->second.link != LinkKind::None) {
    info.parent = it->second.parent;
    info.link = it->second.link;
    if (auto p = blocks_.find(info.parent); p != blocks_.end()) {
      std::optional<BlockId>& s = *slot(p->second, info.link);
      if (s == id) s.reset();
    }
  } else {
    // An id can be listed more than once; the first entry gives the position and all of them go.
    const auto first = std::find_if(stacks_.begin(), stacks_.end(), [&](const StackEntry& s) { return s.root == id; });
    if (first != stacks_.end()) info.position = Position{first->x, first->y};
    std::erase_if(stacks_, [&](const StackEntry& s) { return s.root == id; });
  }
  if (it != blocks_.end()) it->second.link = LinkKind::None;
  return info;
}

// The ids are gathered before anything is erased, because the walk needs the links. The stack list
// and the parent's slot are not touched.
void Workspace::remove_chain(BlockId id) {
  bump();
  std::vector<BlockId> ids;
  collect_chain(id, ids);
  for (const BlockId b : ids) blocks_.erase(b);
}

void Workspace::remove_block(BlockId id) {
  auto it = blocks_.find(id);
  if (it == blocks_.end()) return;
  bump();
  if (const auto body = it->second.body) {
    remove_chain(*body);
    it = blocks_.find(id);
    if (it == blocks_.end()) return;  // a corrupted body that led back here
  }
  Block& b = it->second;
  if (b.link == LinkKind::None) {
    std::erase_if(stacks_, [&](const StackEntry& s) { return s.root == id; });
    b.body.reset();
    remove_chain(id);
    return;
  }
  const BlockId parent = b.parent;
  const LinkKind link = b.link;
  // Copied before the erase. Removing X from A, X, B sets A.next to B, and B takes over X's parent
  // and link; if X was the first block of a body, B becomes the first.
  const std::optional<BlockId> next = b.next;
  if (auto p = blocks_.find(parent); p != blocks_.end()) {
    std::optional<BlockId>& s = *slot(p->second, link);
    if (s == id) s = next;
  }
  if (next) {
    if (auto n = blocks_.find(*next); n != blocks_.end()) {
      n->second.parent = parent;
      n->second.link = link;
    }
  }
  blocks_.erase(id);
}

}  // namespace scratch::document
