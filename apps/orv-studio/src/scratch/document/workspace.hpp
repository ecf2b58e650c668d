#pragma once
// The block store of one block program: blocks by id with their next/body links, the registered
// stacks with their canvas positions, and a revision counter for caches that depend on it.
//
//   Workspace ws;
//   const BlockId hat = ws.spawn_block(BlockKind::EventWhenFlagClicked);
//   ws.add_stack(hat, 40, 40);
//   ws.insert_after(hat, ws.spawn_block(BlockKind::MotorEnable));   // true
//
// No operation fails with an error: refusals come back as flags, missing ids are skipped. No
// cycle can enter: inserts and attach refuse links that would make a block its own ancestor, and
// every walk is bounded by the number of blocks. GUI thread only.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "scratch/document/block_kind.hpp"

namespace scratch::document {

using BlockId = std::uint64_t;

/// How a block hangs from its parent.
enum class LinkKind : std::uint8_t { Next = 0, Body = 1, None = 2 };

struct Block {
  BlockId id = 0;
  std::optional<BlockId> next;
  std::optional<BlockId> body;   ///< first block of the body (C-blocks)
  BlockId parent = 0;            ///< meaningless when `link` is None
  LinkKind link = LinkKind::None;
  Fields fields;
  BlockKind kind{};
};

/// A registered stack: its first block and the canvas position of that block's top-left corner.
struct StackEntry {
  BlockId root = 0;
  float x = 0;
  float y = 0;
  bool operator==(const StackEntry&) const = default;
};

struct Position {
  float x = 0;
  float y = 0;
  bool operator==(const Position&) const = default;
};

/// What `detach_to_stack` cut, so that a cancelled drag can put it back.
struct DetachInfo {
  BlockId parent = 0;                 ///< former parent (meaningless with link None)
  LinkKind link = LinkKind::None;     ///< None when the block headed a chain or was missing
  BlockId id = 0;
  std::optional<Position> position;   ///< set when the block was a registered stack head
  bool operator==(const DetachInfo&) const = default;
};

class Workspace {
 public:
  /// An empty workspace whose revision starts at n × 2^32, n counting the workspaces of the
  /// process, so a replacement never shares revisions with the one it replaces.
  Workspace();

  // Read-only; the revision stays.
  const Block* find_block(BlockId id) const;
  std::optional<BlockShape> block_shape(BlockId id) const;
  /// Appends the ids of the block's subtree (pre-order: block, its body, then the blocks after it).
  void collect_chain(BlockId id, std::vector<BlockId>& out) const;
  /// Whether the chain headed by `chain` may go below or into `target`: both exist, differ, the
  /// chain is no hat and hangs from no block, and neither lies in the other's subtree.
  bool can_attach(BlockId target, BlockId chain) const;
  /// The registered stack head whose subtree holds the block, none when there is none.
  std::optional<BlockId> root_of(BlockId id) const;

  const std::vector<StackEntry>& stacks() const { return stacks_; }
  const std::unordered_map<BlockId, Block>& blocks() const { return blocks_; }
  BlockId next_id() const { return next_id_; }
  std::uint64_t revision() const { return revision_; }

  // Changing; each raises the revision (refused inserts and a removal of a missing id do not).
  /// The block for changing; counts as a change even when the caller changes nothing.
  Block* block_mut(BlockId id);
  /// A new unattached, unregistered block with the kind's default fields.
  BlockId spawn_block(BlockKind kind);
  /// Registers a block as a stack head at (x, y); also a missing or already listed id.
  void add_stack(BlockId id, float x, float y);
  /// Splices the chain below `target`, ahead of target's former next block.
  bool insert_after(BlockId target, BlockId chain);
  /// Splices the chain at the top of a C-block's body.
  bool insert_into_body(BlockId target, BlockId chain);
  /// Restores one link that `detach_to_stack` cut. Refused (false) when the child already hangs
  /// from a block or the link would make a block its own ancestor. A block that held the slot
  /// before becomes an unattached chain head.
  bool attach(BlockId child, BlockId parent, LinkKind link);
  /// Cuts the block, with everything below it, off its parent or out of the stack list.
  DetachInfo detach_to_stack(BlockId id);
  /// Deletes a block and its body; the blocks after it move up, or, for a chain head, go too.
  void remove_block(BlockId id);
  /// Deletes a block, its body and every block after it.
  void remove_chain(BlockId id);

 private:
  void bump() { ++revision_; }
  /// The last block along next links from `id`.
  BlockId last_of_chain(BlockId id) const;
  /// Whether `needle` lies in the subtree of `root`.
  bool in_subtree(BlockId root, BlockId needle) const;
  /// Puts the chain into the target's next or body slot, ahead of what the slot held.
  void splice(BlockId target, LinkKind link, BlockId chain);
  /// The slot of `parent` that the link names; null for LinkKind::None.
  std::optional<BlockId>* slot(Block& parent, LinkKind link);

  std::vector<StackEntry> stacks_;
  std::unordered_map<BlockId, Block> blocks_;
  BlockId next_id_ = 1;
  std::uint64_t revision_ = 0;
};

}  // namespace scratch::document
