#pragma once
// The block-program document: a JSON text listing the stacks of a workspace with their positions
// and, per stack, its chain of blocks with their fields and nested bodies.
//
//   auto r = scratch::document::from_json(text);          // a fresh Workspace and the version, or an error
//   auto t = scratch::document::to_pretty_json(r->workspace);   // version 2, ends with "\n"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "scratch/document/workspace.hpp"

namespace scratch::document {

/// The format version the writer produces; the reader also takes 1.
inline constexpr std::uint32_t kDocumentVersion = 2;
/// Arrays and objects nested deeper than this are refused (about 60 C-blocks inside each other).
inline constexpr int kMaxNesting = 127;
/// Documents of more blocks are refused: far beyond a program built by hand, while a document of
/// this size still reads and lays out in a fraction of a second.
inline constexpr std::size_t kMaxBlocks = 10000;

struct LoadedDocument {
  Workspace workspace;
  std::uint32_t version = 0;
};

/// Reads a document into a new workspace. Errors are texts: the JSON problem with its line and
/// column ("missing field `y` at line 3 column 5", "unknown variant `x`, expected one of …"), or
/// "不支持的文件版本: N" for a version other than 1 or 2 (tested only after the whole text read).
/// Nothing of a failed document reaches a workspace.
std::expected<LoadedDocument, std::string> from_json(std::string_view text);

/// The document text of the workspace's registered stacks, pretty-printed with two-space indent
/// and a final line feed. Fails, with the reason, for a workspace the reader would refuse: more
/// than kMaxBlocks blocks or nesting deeper than kMaxNesting.
std::expected<std::string, std::string> to_pretty_json(const Workspace& workspace);

/// The built-in sample program (1598 bytes, the writer's format without the final line feed).
extern const std::string_view kSampleDocument;

/// Shortest text that reads back to the same float, always with a decimal point or an exponent
/// ("1.0", "0.5", "158.32031", "1e20"); the caller handles non-finite values.
std::string format_f32(float v);
/// The same for a double: field values, so that an integer up to 2^53 keeps every digit
/// ("16777217.0"), while a value an older writer saved as a float reads back to the same text.
std::string format_f64(double v);

}  // namespace scratch::document
