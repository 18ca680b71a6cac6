#include "generated.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kvex/error/server_error.hpp"
#include "wire.hpp"

namespace kvex::benchnode {

namespace {

struct AnswerFault {
  std::string text;
  std::string message() const { return text; }
};

}  // namespace

Result<GeneratedAnswer> GeneratedAnswer::make(const AnswerSpec& spec, const GenerateOptions& o) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const RowType& rt = *spec.rtype;
  const std::size_t rs = rt.row_size();
  // A row type without columns has rows of no bytes, which no block can
  // count: such a table answers with no rows.
  const std::uint64_t rows = rs == 0 ? 0 : spec.rows;
  const bool varlen = rt.any_varlen();

  auto refuse = [&](StatusCode code, std::string text) -> Result<GeneratedAnswer> {
    auto none = AnswerBody::allocate(0, "kvex-benchnode-refusal");
    if (!none) return forward_error(std::move(none));
    GeneratedAnswer g(std::move(*none));
    g.rtype_ = &rt;
    g.layout_ = spec.layout;
    g.node_ = spec.node;
    g.refusal_ = error_answer(spec.layout, static_cast<std::uint32_t>(code), text, spec.query_id);
    g.reason_ = std::move(text);
    g.body_size_ = g.refusal_->size();
    return g;
  };
  // Refusals of a size give their reasons in a status whose message the
  // driver shows as it is (a buffer overflow's shows none).
  if (varlen && spec.layout == proto::RangeLayout::B)
    return refuse(StatusCode::InternalProcessing, "rows with values of variable length cannot be sent as one block");

  // A row of variable length is a chunk of its own, as the driver reads it.
  // An answer of less than a chunk is one chunk of its rows, as prebuilt,
  // and its block no larger.
  const std::uint64_t per_chunk =
      varlen ? 1
             : std::max<std::uint64_t>(1, std::min<std::uint64_t>(rows, o.chunk_bytes / std::max<std::size_t>(rs, 1)));
  const std::uint64_t chunks = rows / per_chunk + (rows % per_chunk != 0 ? 1 : 0);
  devnode::RangeAnswer a{spec.layout};
  a.rtype = &rt;
  a.row_type_name = spec.row_type_name;
  a.query_id = spec.query_id;
  a.rows = rows;
  std::uint64_t body_size = 0;
  std::optional<devnode::RangeFrame> f;
  if (spec.layout == proto::RangeLayout::A) {
    if (chunks > kMax)
      return refuse(
          StatusCode::RuntimeMessage1,
          fmt::format("{} rows in chunks of {} are {} chunks, more than an answer counts", rows, per_chunk, chunks));
    // Only the fields around the rows are encoded here; the size is worked
    // out below, in 64 bits, since this layout's body may pass 32.
    a.chunks = chunks;
    f = devnode::encode_range_frame(a);
    if (!f) return fail(AnswerFault{"the fields of a layout-A answer do not encode"});
    body_size = f->head.size() + 4 * chunks + rows * rs + f->tail.size();
  } else {
    // The row count is checked first, so that rows * rs cannot wrap.
    if (rows <= kMax) {
      a.data_bytes = rows * rs;
      f = devnode::encode_range_frame(a);
    }
    if (!f)
      return refuse(StatusCode::RuntimeMessage1,
                    fmt::format("{} rows of {} bytes do not fit one answer of protocol version 1.1: its row count "
                                "and data length are 32-bit fields, and the whole answer holds at most {} bytes",
                                rows, rs, kMax));
    body_size = f->body_size;
  }

  // The block: whole chunks of about block_bytes of rows, or fewer when
  // the answer needs fewer. Both layouts number their blocks alike.
  const std::uint64_t chunk_row_bytes = per_chunk * rs;
  std::uint64_t block_rows = 0;
  if (rows > 0) {
    block_rows = std::max<std::uint64_t>(1, o.block_bytes / std::max<std::uint64_t>(chunk_row_bytes, 1)) * per_chunk;
    if (rows < block_rows) block_rows = spec.layout == proto::RangeLayout::A ? chunks * per_chunk : rows;
  }
  const std::size_t stride = static_cast<std::size_t>(4 + chunk_row_bytes);
  const std::size_t block_size = spec.layout == proto::RangeLayout::A
                                     ? static_cast<std::size_t>(block_rows / per_chunk) * stride
                                     : static_cast<std::size_t>(block_rows * rs);
  auto block = AnswerBody::allocate(block_size, "kvex-benchnode-block");
  if (!block) return forward_error(std::move(block));
  std::uint8_t* p = block->writable().data();
  for (std::uint64_t k = 0; k < block_rows;) {
    if (spec.layout == proto::RangeLayout::A) {
      store_le(p, static_cast<std::uint32_t>(chunk_row_bytes));
      p += 4;
    }
    for (const std::uint64_t e = spec.layout == proto::RangeLayout::A ? k + per_chunk : block_rows; k < e; ++k, p += rs)
      write_row(rt, row_number(spec.node, spec.rows, k), p);
  }
  if (static_cast<std::size_t>(p - block->writable().data()) != block_size)
    return fail(AnswerFault{"the block's bytes do not add up to its size"});

  GeneratedAnswer g(std::move(*block));
  g.rtype_ = &rt;
  g.layout_ = spec.layout;
  g.numbering_ = o.numbering;
  g.node_ = spec.node;
  g.rows_ = rows;
  g.per_chunk_ = per_chunk;
  g.block_rows_ = block_rows;
  g.chunks_ = chunks;
  g.body_size_ = body_size;
  g.row_size_ = rs;
  g.chunk_stride_ = stride;
  g.head_ = std::move(f->head);
  g.tail_ = std::move(f->tail);
  return g;
}

AnswerCursor::AnswerCursor(const GeneratedAnswer& answer) : a_(answer) {
  if (a_.refusal_) {
    stage_ = Stage::Done;
    return;
  }
  if (a_.block_rows_ > 0) {
    blocks_left_ = a_.rows_ / a_.block_rows_;
    rest_ = a_.rows_ % a_.block_rows_;
    if (a_.numbering_ == Numbering::Exact) {
      const auto b = a_.block_.bytes();
      scratch_.assign(b.begin(), b.end());
    }
  }
}

AnswerCursor::Piece AnswerCursor::block_range(std::size_t from, std::size_t size, std::uint64_t first_row) {
  if (a_.numbering_ == Numbering::Block) return Piece{a_.block_.bytes().subspan(from, size), from};
  // The rows of the range, found by their place in the block, get the
  // numbers of their place in the answer.
  std::uint8_t* data = scratch_.data();
  if (a_.layout_ == proto::RangeLayout::B) {
    for (std::uint64_t k = 0, count = size / a_.row_size_; k < count; ++k)
      write_values(*a_.rtype_, row_number(a_.node_, a_.rows_, base_ + first_row + k), data + from + k * a_.row_size_);
  } else {
    // Whole chunks from the block's start, or rows within one chunk: walk
    // the rows whose bytes lie in [from, from + size).
    std::uint64_t k = first_row;
    std::size_t at = from;
    const std::size_t end = from + size;
    while (at < end) {
      const std::size_t in_chunk = at % a_.chunk_stride_;
      if (in_chunk == 0) {
        at += 4;  // a chunk's length
        continue;
      }
      write_values(*a_.rtype_, row_number(a_.node_, a_.rows_, base_ + k), data + at);
      at += a_.row_size_;
      ++k;
    }
  }
  return Piece{std::span<const std::uint8_t>(data + from, size), std::nullopt};
}

std::optional<AnswerCursor::Piece> AnswerCursor::next() {
  const bool chunked = a_.layout_ == proto::RangeLayout::A;
  for (;;) {
    switch (stage_) {
      case Stage::Head: stage_ = Stage::Blocks; return Piece{a_.head_, std::nullopt};
      case Stage::Blocks:
        if (blocks_left_ > 0) {
          --blocks_left_;
          Piece p = block_range(0, a_.block_.bytes().size(), 0);
          base_ += a_.block_rows_;
          return p;
        }
        stage_ = Stage::Chunks;
        break;
      case Stage::Chunks: {
        stage_ = chunked ? Stage::PartLength : Stage::Tail;
        // The rows after the whole blocks: whole chunks from the block's
        // start (all of them in layout B, which has no chunks).
        const std::uint64_t whole = chunked ? rest_ / a_.per_chunk_ : rest_;
        if (whole > 0)
          return block_range(0, static_cast<std::size_t>(whole * (chunked ? a_.chunk_stride_ : a_.row_size_)), 0);
        break;
      }
      case Stage::PartLength: {
        stage_ = Stage::PartRows;
        const std::uint64_t part = rest_ % a_.per_chunk_;
        if (part > 0) {
          store_le(part_length_.data(), static_cast<std::uint32_t>(part * a_.row_size_));
          return Piece{part_length_, std::nullopt};
        }
        break;
      }
      case Stage::PartRows: {
        stage_ = Stage::Tail;
        // A last chunk of fewer rows: its length was the piece before, its
        // rows those of the block's chunk at the same place.
        const std::uint64_t q = rest_ / a_.per_chunk_, part = rest_ % a_.per_chunk_;
        if (part > 0)
          return block_range(static_cast<std::size_t>(q) * a_.chunk_stride_ + 4,
                             static_cast<std::size_t>(part * a_.row_size_), q * a_.per_chunk_);
        break;
      }
      case Stage::Tail: stage_ = Stage::Done; return Piece{a_.tail_, std::nullopt, true};
      case Stage::Done: return std::nullopt;
    }
  }
}

}  // namespace kvex::benchnode
