// Answers made as they are sent, for answers larger than the node's memory:
// a block of rows of the table's row type is made once, and an answer is
// that block sent again and again until the rows asked for are out, then
// the answer's tail. The node holds one block per table and layout,
// whatever the answer's size.
//
// Rows are numbered as in a prebuilt answer (row j of node i holds
// n = i * rows + j) as far as the block reaches. Past it, with
// `Numbering::Block` the block repeats unchanged: row j holds
// i * rows + (j mod block_rows). With `Numbering::Exact` every row holds
// its own number, at the price of rewriting every row before it is sent
// (and copying it into the socket: pages handed to the socket must not
// change under it).
//
// The body of a layout-A answer may pass what the response header's 32-bit
// size can state; the header then says 2^32 - 1, and only a reader that
// goes by the body's own fields (chunk count, chunk lengths, trailer) reads
// it. Layout B counts rows and row bytes in 32-bit fields that come first:
// a node's layout-B answer holds at most 2^32 - 1 bytes in all, and a
// larger one is refused with an error status before any row is sent.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "answer.hpp"

namespace kvex::benchnode {

enum class Numbering : std::uint8_t { Block, Exact };

struct GenerateOptions {
  bool enabled = false;  // false: answers are prebuilt whole
  Numbering numbering = Numbering::Block;
  // Row bytes in one block (whole chunks in layout A, rounded down, at
  // least one chunk) and in one layout-A chunk (whole rows, at least one).
  std::size_t block_bytes = std::size_t{4} << 20;
  std::size_t chunk_bytes = kChunkBytes;
};

// The most a response header's size field states.
inline constexpr std::uint64_t kMaxStatedBody = 0xFFFFFFFFu;

class GeneratedAnswer {
 public:
  // Refusals (rows of variable length in layout B, more than the layout's
  // fields count) are answers too: `refusal()` is then the error body.
  static Result<GeneratedAnswer> make(const AnswerSpec& spec, const GenerateOptions& options);

  const std::optional<ByteBuf>& refusal() const { return refusal_; }
  // Why, for a refusal.
  const std::string& refusal_reason() const { return reason_; }
  const RowType& rtype() const { return *rtype_; }
  proto::RangeLayout layout() const { return layout_; }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t block_rows() const { return block_rows_; }
  std::uint64_t rows_per_chunk() const { return per_chunk_; }
  std::uint64_t chunks() const { return chunks_; }
  // The body's true size, and what the response header says of it.
  std::uint64_t body_size() const { return body_size_; }
  std::uint32_t stated_size() const {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(body_size_, kMaxStatedBody));
  }
  // The block as it is sent (with its chunk lengths in layout A).
  const AnswerBody& block() const { return block_; }

 private:
  friend class AnswerCursor;
  GeneratedAnswer(AnswerBody block) : block_(std::move(block)) {}

  const RowType* rtype_ = nullptr;
  proto::RangeLayout layout_ = proto::RangeLayout::B;
  Numbering numbering_ = Numbering::Block;
  std::int32_t node_ = 0;
  std::uint64_t rows_ = 0, per_chunk_ = 1, block_rows_ = 0, chunks_ = 0, body_size_ = 0;
  std::size_t row_size_ = 0, chunk_stride_ = 0;  // layout A: 4 + per_chunk_ * row_size_
  ByteBuf head_, tail_;
  std::optional<ByteBuf> refusal_;
  std::string reason_;
  AnswerBody block_;
};

// One answer's bytes in the order they go out, a piece at a time; a socket
// or a test takes them. The answer must outlive the cursor.
class AnswerCursor {
 public:
  explicit AnswerCursor(const GeneratedAnswer& answer);

  struct Piece {
    std::span<const std::uint8_t> bytes;
    // Where the bytes lie in the block's memory file, when they are the
    // shared block's own (so sendfile may send them from there).
    std::optional<std::uint64_t> block_offset;
    bool last = false;
  };
  // Nothing once the tail is out (or for a refusal, which is not walked).
  std::optional<Piece> next();

 private:
  enum class Stage : std::uint8_t { Head, Blocks, Chunks, PartLength, PartRows, Tail, Done };
  Piece block_range(std::size_t from, std::size_t size, std::uint64_t first_row);

  const GeneratedAnswer& a_;
  Stage stage_ = Stage::Head;
  std::uint64_t blocks_left_ = 0, rest_ = 0;  // whole blocks to send, then rows after them
  std::uint64_t base_ = 0;                    // the number (place in the answer) of the block's first row
  std::array<std::uint8_t, 4> part_length_{};
  ByteBuf scratch_;  // exact numbering: the block, renumbered for each time it goes out
};

}  // namespace kvex::benchnode
