// The bench node's answers read back with the driver's own decoders and
// connections: what a benchmark reads from it is what it says it sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <fmt/format.h>
#include <thread>

#include "answer.hpp"
#include "coordination.hpp"
#include "generated.hpp"
#include "kvex/error/server_error.hpp"
#include "kvex/proto/connection.hpp"
#include "kvex/proto/response.hpp"
#include "kvex/schema/compat.hpp"
#include "kvex/zk/client.hpp"
#include "options.hpp"
#include "server.hpp"
#include "support/async_run.hpp"
#include "support/row_types.hpp"
#include "support/scripted_reader.hpp"
#include "support/zookeeper_server.hpp"
#include "tables.hpp"
#include "wire.hpp"

namespace kvex::benchnode {
namespace {

using testing::row_type;

// Runs the driver's own range decoder over a body held in memory, on a runner made for this call
// alone. The reader gets its own copy of the bytes, so the span need not outlive the call. The
// size is cast to 32 bits, so this helper suits only bodies below 4 GiB; larger ones go through
// ChunkWalker instead.
Result<proto::RangeOutcome> decode(std::span<const std::uint8_t> body, proto::RangeLayout layout, std::size_t piece) {
  testing::AsyncRunner run;
  testing::ScriptedReader reader(std::vector<std::uint8_t>(body.begin(), body.end()), piece);
  return run.run(proto::decode_range_response(reader, static_cast<std::uint32_t>(body.size()), layout));
}

// Joins the row data of every buffer in order, so a comparison does not depend on how many chunks
// the rows arrived in.
ByteBuf row_bytes(const Rows& rows) {
  ByteBuf out;
  for (const auto& part : rows.buffers()) out.insert(out.end(), part.row_data.begin(), part.row_data.end());
  return out;
}

// Uses the node's own write_row and row_number, so a match shows that rows survive the way to the
// reader, not that their values are right. The values themselves are pinned by literals in
// RowsHoldTheirNumberInEveryColumn.
ByteBuf expected_rows(const RowType& rt, std::int32_t node, std::uint64_t rows) {
  ByteBuf out(rows * rt.row_size());
  for (std::uint64_t j = 0; j < rows; ++j) write_row(rt, row_number(node, rows, j), out.data() + j * rt.row_size());
  return out;
}

const char* name_of(proto::RangeLayout l) { return l == proto::RangeLayout::A ? "A" : "B"; }

TEST(BenchnodeAnswer, RowsHoldTheirNumberInEveryColumn) {
  // Padding after the u16, pairs, and values that do not fit their width.
  const RowType rt = row_type(
      {{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}, {"r", "f32range"}, {"e", "u8"}, {"ch", "i16change"}});
  // Filled with 0xAA rather than zero, so that a padding byte which write_row leaves untouched
  // shows up in the last loop.
  ByteBuf row(rt.row_size(), 0xAA);
  // Large enough to overflow the narrow columns: 70000 leaves 4464 in the u16 (70000 - 65536) and
  // 112 in the u8 (70000 - 273 * 256), while the i32, i64 and both float types hold it exactly.
  const std::uint64_t n = 70000;
  write_row(rt, n, row.data());
  EXPECT_EQ(load_le<std::int32_t>(row.data() + rt.column(0).offset), 70000);
  EXPECT_EQ(load_le<std::uint16_t>(row.data() + rt.column(1).offset), 70000 % 65536);
  EXPECT_EQ(load_le<double>(row.data() + rt.column(2).offset), 70000.0);
  EXPECT_EQ(load_le<std::int64_t>(row.data() + rt.column(3).offset), 70000);
  EXPECT_EQ(load_le<float>(row.data() + rt.column(4).offset), 70000.0f);
  // A pair column takes two values side by side: the first is the row's number n, the second n +
  // 1. For f32range the second float starts 4 bytes in.
  EXPECT_EQ(load_le<float>(row.data() + rt.column(4).offset + 4), 70001.0f);
  EXPECT_EQ(row[rt.column(5).offset], 70000 % 256);
  // Only the second half of the pair is looked at, 2 bytes in: 70001 cut to 16 bits is 4465.
  EXPECT_EQ(load_le<std::int16_t>(row.data() + rt.column(6).offset + 2), static_cast<std::int16_t>(70001));
  // Whatever the buffer held, the padding is zero.
  for (std::size_t k = rt.unaligned_size(); k < rt.row_size(); ++k) EXPECT_EQ(row[k], 0) << "byte " << k;
}

TEST(BenchnodeAnswer, AnswersDecodeWithTheDriversDecoderInBothLayouts) {
  const RowType padded = row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}}, "pad");
  const RowType packed = row_type({{"x", "i64"}, {"y", "f64"}}, "flat");
  // At 43690 rows of 24 bytes to a chunk, two full chunks hold 87380 rows, and the 5 added here
  // leave a short third chunk. The decoder thus meets full chunks and a partial one in the same
  // answer.
  const std::uint64_t many = 2 * kChunkBytes / padded.row_size() + 5;  // three chunks in layout A
  struct Case {
    const RowType* rt;
    std::uint64_t rows;
    std::int32_t node;
  };
  const Case cases[] = {{&padded, 0, 0}, {&padded, 1, 2}, {&padded, many, 1}, {&packed, 1000, 3}};
  for (const auto& c : cases) {
    for (auto layout : {proto::RangeLayout::A, proto::RangeLayout::B}) {
      SCOPED_TRACE(::testing::Message() << c.rt->name() << ", " << c.rows << " rows, layout " << name_of(layout));
      auto body = build_answer(AnswerSpec{c.rt, c.rt->name(), "benchnode-7", c.node, c.rows, layout});
      ASSERT_TRUE(body) << body.error().to_string();
      // Pieces of 7 bytes do not line up with 4-byte or 8-byte fields or with 24-byte rows, so
      // fields get split between reads; SIZE_MAX puts no limit on a piece.
      for (std::size_t piece : {std::size_t{7}, SIZE_MAX}) {
        if (piece == 7 && c.rows > 1000) continue;  // a byte script of megabytes takes long for nothing
        auto out = decode(body->bytes(), layout, piece);
        ASSERT_TRUE(out) << out.error().to_string();
        ASSERT_TRUE(std::holds_alternative<Rows>(*out));
        const Rows& rows = std::get<Rows>(*out);
        EXPECT_EQ(rows.len(), c.rows);
        EXPECT_TRUE(rows.rtype().same_layout(*c.rt));
        EXPECT_EQ(row_bytes(rows), expected_rows(*c.rt, c.node, c.rows));
        // The name is compared for layout A only; for layout B the test asks no more than the same
        // column layout and the same bytes.
        if (layout == proto::RangeLayout::A) {
          EXPECT_EQ(rows.rtype().name(), c.rt->name());
        }
      }
    }
  }
}

// The refusal in layout B is itself an answer: build_answer succeeds, and the error appears only
// when the body is decoded. A caller that checks just the result of build_answer does not learn
// that the rows were refused.
TEST(BenchnodeAnswer, RowsOfVariableLengthGoInChunksOrAreRefusedAsABlock) {
  const RowType rt = row_type({{"s", "text"}, {"v", "i32"}}, "words");
  auto a = build_answer(AnswerSpec{&rt, "words", "q", 0, 3, proto::RangeLayout::A});
  ASSERT_TRUE(a);
  auto out = decode(a->bytes(), proto::RangeLayout::A, SIZE_MAX);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Rows>(*out));
  EXPECT_EQ(std::get<Rows>(*out).len(), 3u);

  auto b = build_answer(AnswerSpec{&rt, "words", "q", 0, 3, proto::RangeLayout::B});
  ASSERT_TRUE(b);
  out = decode(b->bytes(), proto::RangeLayout::B, SIZE_MAX);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(std::holds_alternative<ServerError>(*out));
  EXPECT_EQ(std::get<ServerError>(*out).code(), static_cast<std::uint32_t>(StatusCode::InternalProcessing));
}

TEST(BenchnodeAnswer, MoreRowsThanAnAnswerCountsAreRefusedWithoutBuildingThem) {
  const RowType rt = row_type({{"x", "i64"}, {"y", "f64"}}, "flat");
  // 2^32 is one more than a 32-bit row count can state. 2^62 rows of 16 bytes would be 2^66 bytes,
  // which wraps to 0 in 64 bits, so a limit checked by multiplying first would let it pass.
  for (const std::uint64_t rows : {std::uint64_t{1} << 32, std::uint64_t{1} << 62}) {
    for (auto layout : {proto::RangeLayout::A, proto::RangeLayout::B}) {
      SCOPED_TRACE(::testing::Message() << rows << " rows, layout " << name_of(layout));
      auto body = build_answer(AnswerSpec{&rt, "flat", "q", 0, rows, layout});
      ASSERT_TRUE(body);
      // A body this short cannot hold the rows, which shows that the count was checked before any
      // of them were written.
      EXPECT_LT(body->bytes().size(), 1024u);
      auto out = decode(body->bytes(), layout, SIZE_MAX);
      ASSERT_TRUE(out) << out.error().to_string();
      ASSERT_TRUE(std::holds_alternative<ServerError>(*out));
      EXPECT_EQ(std::get<ServerError>(*out).code(), static_cast<std::uint32_t>(StatusCode::RuntimeTempBufferOverflow));
    }
  }
}

// The rows a generated answer holds: row j the number of row j, or of row
// j mod block_rows when the block repeats unchanged.
ByteBuf generated_rows(const RowType& rt, std::int32_t node, std::uint64_t rows, std::uint64_t block_rows,
                       Numbering numbering) {
  // All rows are held at once, so this is for the small cases; AnswersFarLargerThanMemoryAddUp
  // checks sizes instead.
  ByteBuf out(rows * rt.row_size());
  for (std::uint64_t j = 0; j < rows; ++j) {
    // With a block of 15 rows, row 16 repeats row 1 under block numbering and is numbered as row
    // 16 under exact numbering. row_number gets the full row count in both cases, not that of the
    // block.
    const std::uint64_t k = numbering == Numbering::Exact ? j : j % block_rows;
    write_row(rt, row_number(node, rows, k), out.data() + j * rt.row_size());
  }
  return out;
}

// Every piece of a generated answer, one after the other. A piece that names
// its place in the block must be the block's bytes there: sendfile sends
// those, not the piece.
ByteBuf collect(const GeneratedAnswer& g) {
  ByteBuf out;
  AnswerCursor cursor(g);
  bool last = false;
  // The cursor ends by returning nothing. The loop runs until then instead of stopping at the
  // piece marked last, so that a surplus piece is noticed.
  while (auto p = cursor.next()) {
    EXPECT_FALSE(last) << "a piece after the last";
    last = p->last;
    if (p->block_offset) {
      // Compares addresses, not contents: the piece has to point into the shared block at exactly
      // the offset it names. Equal bytes held elsewhere would not do.
      EXPECT_EQ(p->bytes.data(), g.block().bytes().data() + *p->block_offset);
      EXPECT_LE(*p->block_offset + p->bytes.size(), g.block().bytes().size());
    }
    out.insert(out.end(), p->bytes.begin(), p->bytes.end());
  }
  // Also fails when the cursor gives no piece at all, as it does for a refusal, so callers first
  // check that refusal() is empty.
  EXPECT_TRUE(last) << "no piece was the last";
  return out;
}

const char* name_of(Numbering n) { return n == Numbering::Exact ? "exact" : "block"; }

TEST(BenchnodeGenerated, AnswersDecodeWithTheDriversDecoderAndNumberTheirRows) {
  const RowType padded = row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}}, "pad");  // 24 bytes
  const RowType packed = row_type({{"x", "i64"}, {"y", "f64"}}, "flat");
  // Chunks of 5 padded rows (120 bytes), blocks of 3 chunks: 15 rows.
  GenerateOptions small;
  // 130 bytes hold 5 rows of 24 bytes (120), and 400 bytes hold 3 such chunks even with a 4-byte
  // length on each: 3 * 124 = 372, while a fourth would make 496. Neither limit is a multiple of
  // the row size, so the rounding down is tested too.
  small.enabled = true;
  small.chunk_bytes = 130;
  small.block_bytes = 400;
  struct Case {
    const char* what;
    const RowType* rt;
    std::uint64_t rows;
  };
  // The padded counts sit on and around the limits of 5 rows to a chunk and 15 to a block. The
  // largest, 73, is four blocks (60), two whole chunks (10) and 3 rows over. The last case repeats
  // the walk with rows of 16 bytes, where chunks and blocks hold other counts.
  const Case cases[] = {
      {"no rows", &padded, 0},
      {"one row", &padded, 1},
      {"less than a chunk", &padded, 4},
      {"whole chunks, less than a block", &padded, 10},
      {"a block", &padded, 15},
      {"a block and a row", &padded, 16},
      {"blocks, whole chunks and a part", &padded, 4 * 15 + 2 * 5 + 3},
      {"blocks of other rows", &packed, 1000},
  };
  for (const auto& c : cases) {
    for (auto numbering : {Numbering::Block, Numbering::Exact}) {
      for (auto layout : {proto::RangeLayout::A, proto::RangeLayout::B}) {
        SCOPED_TRACE(::testing::Message() << c.what << " (" << c.rows << " rows), " << name_of(numbering)
                                          << " numbering, layout " << name_of(layout));
        GenerateOptions o = small;
        o.numbering = numbering;
        auto g = GeneratedAnswer::make(AnswerSpec{c.rt, c.rt->name(), "benchnode-2", 2, c.rows, layout}, o);
        ASSERT_TRUE(g) << g.error().to_string();
        // Checked apart from the result above, because make also succeeds for an answer it refuses
        // and keeps the refusal inside.
        ASSERT_FALSE(g->refusal());
        const ByteBuf body = collect(*g);
        EXPECT_EQ(body.size(), g->body_size());
        // The two sizes agree only while the body fits the 32 bits of the response header;
        // AnswersFarLargerThanMemoryAddUp covers the case where they part.
        EXPECT_EQ(g->stated_size(), g->body_size());
        // Less than a chunk (5 padded rows): a block of just those rows.
        if (c.rt == &padded && c.rows <= 5) {
          // Four rows give 4 * 24 = 96 bytes, and layout A puts the chunk's 4-byte length before
          // them, which makes 100. With no rows there is no chunk either, so the block is empty in
          // both layouts.
          EXPECT_EQ(g->block().bytes().size(),
                    c.rows * padded.row_size() + (layout == proto::RangeLayout::A && c.rows > 0 ? 4 : 0));
        }
        // A second cursor sends the same bytes: exact numbering leaves no
        // trace in the shared block.
        EXPECT_EQ(collect(*g), body);
        for (std::size_t piece : {std::size_t{7}, SIZE_MAX}) {
          auto out = decode(body, layout, piece);
          ASSERT_TRUE(out) << out.error().to_string();
          ASSERT_TRUE(std::holds_alternative<Rows>(*out));
          const Rows& rows = std::get<Rows>(*out);
          EXPECT_EQ(rows.len(), c.rows);
          // The repeat length is asked of the answer itself, since it depends on row size and
          // options. Under exact numbering generated_rows ignores it.
          EXPECT_EQ(row_bytes(rows), generated_rows(*c.rt, 2, c.rows, g->block_rows(), numbering));
          if (layout == proto::RangeLayout::A) {
            EXPECT_EQ(rows.rtype().name(), c.rt->name());
          }
        }
      }
    }
  }
}

TEST(BenchnodeGenerated, ExactNumberingSendsWhatAPrebuiltAnswerHolds) {
  // With the prebuilt answer's chunks, byte for byte the same answer, over
  // several blocks and a last chunk of fewer rows.
  const RowType rt = row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}}, "pad");
  GenerateOptions o;
  o.enabled = true;
  o.numbering = Numbering::Exact;
  // Only the block size is set, and chunk_bytes keeps its default. The comparison with
  // build_answer holds as long as that default cuts chunks as the prebuilt answer does: another
  // default would put the chunk lengths of layout A in other places.
  o.block_bytes = kChunkBytes;
  // With 43690 rows to a chunk this is 87387: two full chunks and 7 rows.
  const std::uint64_t rows = 2 * (kChunkBytes / rt.row_size()) + 7;
  for (auto layout : {proto::RangeLayout::A, proto::RangeLayout::B}) {
    SCOPED_TRACE(::testing::Message() << "layout " << name_of(layout));
    const AnswerSpec spec{&rt, "pad", "benchnode-1", 1, rows, layout};
    auto g = GeneratedAnswer::make(spec, o);
    ASSERT_TRUE(g) << g.error().to_string();
    // Makes sure that the block is sent more than once. If one block held all the rows, nothing
    // would need new numbers and the test would prove little.
    EXPECT_LT(g->block_rows(), rows);
    auto whole = build_answer(spec);
    ASSERT_TRUE(whole) << whole.error().to_string();
    const ByteBuf body = collect(*g);
    // Must stop the test on a mismatch, because std::equal below takes the length from the first
    // range alone and would read past the end of a shorter second one.
    ASSERT_EQ(body.size(), whole->bytes().size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), whole->bytes().begin()));
  }
}

// Walks a layout-A body by its fields as the pieces come, skipping the rows:
// an answer of tens of GiB is checked without its bytes being held.
class ChunkWalker {
 public:
  // head is the number of bytes before the first chunk length, and chunks is how many chunks to
  // expect. Neither is read from the body, so the caller has to know both beforehand.
  ChunkWalker(std::size_t head, std::uint64_t chunks) : head_left_(head), chunks_left_(chunks) {}

  // Takes pieces cut at any place: what is unfinished stays in the counters for the next call. A
  // piece that ends two bytes into a chunk length leaves have_ at 2, and the next piece supplies
  // the other two bytes.
  void feed(std::span<const std::uint8_t> b) {
    while (!b.empty()) {
      if (head_left_ > 0) {
        const auto k = std::min<std::size_t>(head_left_, b.size());
        head_left_ -= k;
        b = b.subspan(k);
      } else if (data_left_ > 0) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, b.size()));
        data_left_ -= k;
        b = b.subspan(k);
      } else if (chunks_left_ > 0) {
        // Gathered byte by byte, since the four bytes of a length may be split between two pieces.
        length_[have_++] = b[0];
        b = b.subspan(1);
        if (have_ == 4) {
          have_ = 0;
          data_left_ = load_le<std::uint32_t>(length_.data());
          // Adds what the length states, before those bytes have been seen. A body cut short
          // inside its last chunk would still give the full sum here; the test's own count of
          // bytes sent would differ then.
          row_bytes += data_left_;
          --chunks_left_;
          if (data_left_ == 0) ++empty_chunks;
        }
      } else {
        // Whatever follows the last expected chunk is kept, so surplus bytes change the tail and
        // fail its comparison. This is the only part of the body that is stored.
        tail.insert(tail.end(), b.begin(), b.end());
        b = {};
      }
    }
  }

  // The results, to be read once the whole body has been fed.
  std::uint64_t row_bytes = 0, empty_chunks = 0;
  ByteBuf tail;

 private:
  std::size_t head_left_;
  // data_left_ counts the bytes still to skip in the current chunk. It is 64 bits wide like the
  // other totals, though each chunk states its length in 32.
  std::uint64_t chunks_left_, data_left_ = 0;
  std::array<std::uint8_t, 4> length_{};
  // Bytes of length_ filled so far. Between calls it is at most 3, as the fourth byte completes
  // the length and sets it back to 0.
  std::size_t have_ = 0;
};

TEST(BenchnodeGenerated, AnswersFarLargerThanMemoryAddUp) {
  const RowType rt = row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}}, "pad");
  const std::uint64_t rs = rt.row_size();
  GenerateOptions o;
  o.enabled = true;
  // 64 GiB of rows and a part of a chunk, in layout A: more than the
  // response header states, so it says 2^32 - 1.
  const std::uint64_t rows = (std::uint64_t{64} << 30) / rs + 1001;
  auto g = GeneratedAnswer::make(AnswerSpec{&rt, "pad", "benchnode-0", 0, rows, proto::RangeLayout::A}, o);
  ASSERT_TRUE(g) << g.error().to_string();
  ASSERT_FALSE(g->refusal());
  // However many rows are asked for, only one block is held. The 16 bytes on top of block_bytes
  // leave room for four chunk lengths of 4 bytes each.
  EXPECT_LE(g->block().bytes().size(), o.block_bytes + 4 * 4);
  EXPECT_EQ(g->stated_size(), kMaxStatedBody);
  // The head is that of an answer of as many chunks, the tail that of any
  // answer of the table (which the driver reads, above).
  auto small = GeneratedAnswer::make(AnswerSpec{&rt, "pad", "benchnode-0", 0, 1, proto::RangeLayout::A}, o);
  ASSERT_TRUE(small);
  const ByteBuf small_body = collect(*small);
  // The first piece of an answer is its head, everything before the first chunk length. Only its
  // size is taken, so the temporary cursor may go at the end of the line.
  const std::size_t head = AnswerCursor(*small).next()->bytes.size();
  // One chunk of one row between them.
  const ByteBuf small_tail(small_body.begin() + static_cast<std::ptrdiff_t>(head + 4 + rs), small_body.end());
  ChunkWalker walk(head, g->chunks());
  std::uint64_t sent = 0;
  AnswerCursor cursor(*g);
  const auto first = cursor.next();
  ASSERT_TRUE(first);
  // The walker was told to skip head bytes taken from the small answer, so the large answer's head
  // must have the same length, or each later field would be read from the wrong place.
  ASSERT_EQ(first->bytes.size(), head);
  // The chunk count is the last field of the head, 4 bytes in little-endian order.
  EXPECT_EQ(load_le<std::uint32_t>(first->bytes.data() + head - 4), g->chunks()) << "the chunk count";
  walk.feed(first->bytes);
  sent += first->bytes.size();
  while (auto p = cursor.next()) {
    walk.feed(p->bytes);
    sent += p->bytes.size();
  }
  EXPECT_EQ(sent, g->body_size());
  EXPECT_EQ(walk.row_bytes, rows * rs);
  EXPECT_EQ(walk.empty_chunks, 0u);
  EXPECT_EQ(walk.tail, small_tail);
  // Division rounded up, so that a partial chunk counts as one: for these rows it gives 65538.
  EXPECT_EQ(g->chunks(), (rows + g->rows_per_chunk() - 1) / g->rows_per_chunk());
}

TEST(BenchnodeGenerated, AnswersThatNoLayoutCountsAreRefusedBeforeAnyRow) {
  const RowType rt = row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}}, "pad");
  const RowType words = row_type({{"s", "text"}, {"v", "i32"}}, "words");
  GenerateOptions o;
  o.enabled = true;
  // The largest layout-B answer of this table: its whole body within 32 bits.
  auto fits = GeneratedAnswer::make(AnswerSpec{&rt, "pad", "q", 0, 1, proto::RangeLayout::B}, o);
  ASSERT_TRUE(fits);
  // The bytes of a layout-B answer that are not rows, found by taking the single row off a one-row
  // body. The limit below counts on this staying the same for any number of rows.
  const std::uint64_t overhead = fits->body_size() - rt.row_size();
  // Rounded down, so most is the last count whose rows and overhead together stay within
  // kMaxStatedBody, and most + 1 is the first that is refused.
  const std::uint64_t most = (kMaxStatedBody - overhead) / rt.row_size();
  // An answer of nearly 4 GiB can be made here because make fills just one block; the rows are
  // never laid out in full.
  auto largest = GeneratedAnswer::make(AnswerSpec{&rt, "pad", "q", 0, most, proto::RangeLayout::B}, o);
  ASSERT_TRUE(largest);
  EXPECT_FALSE(largest->refusal());
  EXPECT_LE(largest->body_size(), kMaxStatedBody);
  EXPECT_EQ(largest->stated_size(), largest->body_size());
  struct Case {
    const char* what;
    const RowType* rt;
    std::uint64_t rows;
    proto::RangeLayout layout;
    std::string text;  // as the driver shows it
  };
  // The first case goes over the limit on the whole body, the second over the 32-bit row count.
  // The third has few enough rows per chunk that 2^62 of them, divided by 43690 and rounded up,
  // need 105554726903809 chunks, far above 2^32. The texts are compared in full, so rewording a
  // message or changing the default chunk size means changing them here.
  const Case cases[] = {
      {"one row more than a 1.1 answer holds", &rt, most + 1, proto::RangeLayout::B,
       fmt::format("Runtime error: {} rows of 24 bytes do not fit one answer of protocol version 1.1: its row count "
                   "and data length are 32-bit fields, and the whole answer holds at most 4294967295 bytes",
                   most + 1)},
      {"more rows than a 1.1 answer counts", &rt, std::uint64_t{1} << 32, proto::RangeLayout::B,
       "Runtime error: 4294967296 rows of 24 bytes do not fit one answer of protocol version 1.1: its row count "
       "and data length are 32-bit fields, and the whole answer holds at most 4294967295 bytes"},
      {"more chunks than a 1.0 answer counts", &rt, std::uint64_t{1} << 62, proto::RangeLayout::A,
       "Runtime error: 4611686018427387904 rows in chunks of 43690 are 105554726903809 chunks, more than an answer "
       "counts"},
      {"rows of variable length as one block", &words, 3, proto::RangeLayout::B,
       "Internal error: Internal error during query procesing: rows with values of variable length cannot be sent as "
       "one block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = GeneratedAnswer::make(AnswerSpec{c.rt, c.rt->name(), "q", 0, c.rows, c.layout}, o);
    // A refusal is a successful result: the node has a body to send, and the client learns of the
    // error by decoding it.
    ASSERT_TRUE(g) << g.error().to_string();
    ASSERT_TRUE(g->refusal());
    EXPECT_TRUE(g->block().bytes().empty());
    EXPECT_FALSE(AnswerCursor(*g).next()) << "a refusal is sent whole, not walked";
    // The refusal is a complete body in the layout that was asked for, so the usual decoder reads
    // it.
    auto out = decode(*g->refusal(), c.layout, SIZE_MAX);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_TRUE(std::holds_alternative<ServerError>(*out));
    EXPECT_EQ(std::get<ServerError>(*out).to_string(), c.text);
  }
  // Rows of variable length go in layout A, a row to a chunk.
  auto a = GeneratedAnswer::make(AnswerSpec{&words, "words", "q", 0, 5, proto::RangeLayout::A}, o);
  ASSERT_TRUE(a);
  auto out = decode(collect(*a), proto::RangeLayout::A, SIZE_MAX);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Rows>(*out));
  EXPECT_EQ(std::get<Rows>(*out).len(), 5u);
}

TEST(BenchnodeServer, InsertSharesAddUpToTheRowsSent) {
  for (std::uint64_t nodes : {1u, 2u, 3u, 7u}) {
    for (std::uint64_t count : {0u, 1u, 2u, 10u, 1000003u, 2147483647u}) {
      // least starts at the largest value so that the first share replaces it.
      std::uint64_t sum = 0, most = 0, least = UINT64_MAX;
      for (std::uint64_t i = 0; i < nodes; ++i) {
        const auto s = insert_share(count, static_cast<std::int32_t>(i), nodes);
        sum += s;
        most = std::max(most, s);
        least = std::min(least, s);
      }
      EXPECT_EQ(sum, count) << count << " rows over " << nodes << " nodes";
      // Shares differ by at most one row: 10 rows over 3 nodes are one share of 4 and two of 3.
      EXPECT_LE(most - least, 1u) << count << " rows over " << nodes << " nodes";
    }
  }
  // A node outside the cluster, or a size not read yet, stores nothing.
  EXPECT_EQ(insert_share(10, 3, 3), 0u);
  EXPECT_EQ(insert_share(10, 0, 0), 0u);
}

TEST(BenchnodeServer, TableRowsAreGivenPerNodeIndex) {
  // Covers both spellings of an option, the value as the next argument and the value after an
  // equals sign, and also a repeated --table-rows for another table.
  std::vector<std::string_view> args = {"--zk",         "z:1",     "--index",           "1", "--rows", "5",
                                        "--table-rows", "pts=1,0", "--table-rows=big=7"};
  auto o = parse_options(args);
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->rows.of("pts", 0), 1u);
  EXPECT_EQ(o->rows.of("pts", 1), 0u);
  // Past the end of a list of several counts a node has no rows; it does not fall back to --rows.
  EXPECT_EQ(o->rows.of("pts", 9), 0u);
  // A single count is not tied to index 0: it holds for index 2 as well. LocalNode relies on this
  // for its table "big".
  EXPECT_EQ(o->rows.of("big", 2), 7u);
  // A table that no --table-rows names gets the count of --rows.
  EXPECT_EQ(o->rows.of("other", 2), 5u);
  // In turn: no equals sign, no table name, no count, an empty count after a comma, a negative
  // count, and a count that is not a number.
  for (const char* bad : {"pts", "=1", "pts=", "pts=1,", "pts=-1", "pts=1,x"}) {
    std::vector<std::string_view> a = {"--zk", "z:1", "--index", "0", "--table-rows", bad};
    EXPECT_FALSE(parse_options(a)) << bad;
  }
}

TEST(BenchnodeServer, GenerateIsASwitchWithAnOptionalNumbering) {
  struct Case {
    std::vector<std::string_view> extra;
    bool ok, enabled;
    Numbering numbering;
  };
  // A value has to be joined with an equals sign. In the last case "exact" stands as an argument
  // of its own and the whole command line is refused. Where ok is false, the other two fields are
  // not looked at.
  const Case cases[] = {
      {{}, true, false, Numbering::Block},
      {{"--generate"}, true, true, Numbering::Block},
      {{"--generate=block"}, true, true, Numbering::Block},
      {{"--generate=exact"}, true, true, Numbering::Exact},
      // Counts past what memory or a 32-bit field holds: 64 GiB of 24-byte rows.
      {{"--generate", "--table-rows", "big=2863311531,0"}, true, true, Numbering::Block},
      {{"--generate=every"}, false, false, Numbering::Block},
      {{"--generate="}, false, false, Numbering::Block},
      {{"--generate", "exact"}, false, false, Numbering::Block},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> args = {"--zk", "z:1", "--index", "0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string line;
    for (auto a : c.extra) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    auto o = parse_options(args);
    ASSERT_EQ(o.has_value(), c.ok) << (o ? "" : o.error().to_string());
    if (!o) continue;
    EXPECT_EQ(o->generate.enabled, c.enabled);
    EXPECT_EQ(o->generate.numbering, c.numbering);
  }
  std::vector<std::string_view> big = {"--zk", "z:1", "--index", "0", "--generate", "--table-rows", "big=2863311531,0"};
  EXPECT_EQ(parse_options(big)->rows.of("big", 0), 2863311531u);
}

// A node without ZooKeeper: its tables come from a fixed list ("pad" and
// "big", both of the same rows).
struct LocalNode {
  // Throws when the server does not start, because the ASSERT macros return from the function they
  // are in and cannot be used in a constructor.
  LocalNode(SendMethod send, std::uint64_t rows, GenerateOptions generate = {}, std::uint64_t big_rows = 0) {
    RowCounts counts;
    counts.rows = rows;
    // A list of one count, which applies to node index 1 used here as well.
    counts.per_table["big"] = {big_rows};
    auto source = [](const std::string& name) -> std::optional<Schema> {
      // Any other name has no schema, which is how the tests get their answers for unknown tables.
      if (name != "pad" && name != "big") return std::nullopt;
      return *Schema::from_row_type(row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}}, name));
    };
    // The index 1 given here goes into the row numbers, so tests expect the rows of node 1. It has
    // to match the index in the server options below, which decides the node's share of an insert.
    tables = std::make_shared<Tables>(1, counts, source, generate);
    ServerOptions o;
    o.index = 1;
    o.send = send;
    o.sendfile_min = 1;  // every answer with rows takes the chosen way
    // The function stands in for the cluster size that ZooKeeper would supply: with 3 nodes, node
    // 1 counts 3 of 10 inserted rows.
    server = std::make_unique<Server>(
        tables, [] { return std::uint64_t{3}; }, o);
    // Port 0 lets the system choose a free port; tests ask address() for the one chosen.
    auto port = server->start(0);
    if (!port) throw std::runtime_error(port.error().to_string());
  }
  // Kept as a member so that tests can look up the answer the node holds. It is declared before
  // the server, so the server is destroyed first.
  std::shared_ptr<Tables> tables;
  std::unique_ptr<Server> server;
};

TEST(BenchnodeServer, DriverConnectionsReadEveryAnswer) {
  // One box without dimensions, for which the node returns the whole table.
  const auto everything = std::make_shared<const std::vector<Hrect>>(std::vector<Hrect>{Hrect{}});
  for (auto send : {SendMethod::Writev, SendMethod::Sendfile}) {
    const std::uint64_t rows = 100000;  // 2.3 MiB: many socket buffers' worth
    // One node serves both protocol versions in turn, so each answer layout is asked of the same
    // tables.
    LocalNode node(send, rows);
    for (auto version : {ProtoVersion::V1_0, ProtoVersion::V1_1}) {
      SCOPED_TRACE(::testing::Message() << (send == SendMethod::Writev ? "writev" : "sendfile") << ", version "
                                        << (version == ProtoVersion::V1_0 ? "1.0" : "1.1"));
      testing::AsyncRunner run;
      auto conn = run.run(proto::connect_node(node.server->address(), proto::ConnectOptions{version}));
      ASSERT_TRUE(conn) << conn.error().to_string();
      // Twice on one connection: the second answer follows the first's last byte.
      for (int k = 0; k < 2; ++k) {
        auto out = run.run(
            proto::exchange(**conn, proto::Request{proto::RequestKind::RangeQuery, "pad", everything, nullptr}));
        ASSERT_TRUE(out) << out.error().to_string();
        const auto& ro = std::get<proto::RangeOutcome>(*out);
        ASSERT_TRUE(std::holds_alternative<Rows>(ro));
        const Rows& got = std::get<Rows>(ro);
        ASSERT_EQ(got.len(), rows);
        // The expected bytes are laid out with the row type that came back, and hold the numbers
        // of node 1.
        EXPECT_EQ(row_bytes(got), expected_rows(got.rtype(), 1, rows));
      }
      auto unknown =
          run.run(proto::exchange(**conn, proto::Request{proto::RequestKind::RangeQuery, "nope", everything, nullptr}));
      // The exchange itself succeeds; the node's refusal is a value inside the outcome, and the
      // connection stays usable for the requests that follow.
      ASSERT_TRUE(unknown) << unknown.error().to_string();
      const auto& ro = std::get<proto::RangeOutcome>(*unknown);
      ASSERT_TRUE(std::holds_alternative<ServerError>(ro));
      EXPECT_EQ(std::get<ServerError>(ro).to_string(), "External error: Unknown KVEX table: nope");

      // 10 rows sent to each of 3 nodes: node 1 counts its share, 3 of them.
      const RowType rt = row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}}, "pad");
      // What the rows hold does not matter to the result: only their number is checked, against
      // the share that insert_share gives this node.
      auto data = std::make_shared<const Rows>(*Rows::from_bytes(rt, expected_rows(rt, 0, 10)));
      auto ins = run.run(proto::exchange(**conn, proto::Request{proto::RequestKind::Insert, "pad", nullptr, data}));
      ASSERT_TRUE(ins) << ins.error().to_string();
      EXPECT_EQ(std::get<proto::InsertOutcome>(*ins), (proto::InsertOutcome{false, 3}));
      // Unknown tables, one of a name longer than any table's: refused, and
      // the connection goes on.
      for (const std::string& name : {std::string("nope"), std::string(70000, 'x')}) {
        ins = run.run(proto::exchange(**conn, proto::Request{proto::RequestKind::Insert, name, nullptr, data}));
        ASSERT_TRUE(ins) << ins.error().to_string();
        EXPECT_TRUE(std::get<proto::InsertOutcome>(*ins).negative);
      }

      auto del =
          run.run(proto::exchange(**conn, proto::Request{proto::RequestKind::Delete, "pad", everything, nullptr}));
      ASSERT_TRUE(del) << del.error().to_string();
      EXPECT_EQ(std::get<proto::DeleteOutcome>(*del), (proto::DeleteOutcome{false, 0}));
      del = run.run(proto::exchange(**conn, proto::Request{proto::RequestKind::Delete, "nope", everything, nullptr}));
      ASSERT_TRUE(del) << del.error().to_string();
      EXPECT_TRUE(std::get<proto::DeleteOutcome>(*del).negative);
    }
  }
}

// Waits until `ok()` holds, for at most 30 s.
template <class F>
bool eventually(F ok) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tried before the clock is looked at, so one that already holds returns at
  // once. The steady clock keeps the limit unaffected by changes to the system time.
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(BenchnodeServer, DriverConnectionsReadGeneratedAnswers) {
  const auto everything = std::make_shared<const std::vector<Hrect>>(std::vector<Hrect>{Hrect{}});
  const RowType rt = row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}}, "pad");
  GenerateOptions generate;
  generate.enabled = true;
  generate.block_bytes = kChunkBytes;  // 43690 rows
  // 43690 rows go into a block, so two blocks hold 87380 and 12620 rows are left over.
  const std::uint64_t rows = 100000;   // two blocks and a part of a chunk
  for (auto numbering : {Numbering::Block, Numbering::Exact}) {
    for (auto send : {SendMethod::Writev, SendMethod::Sendfile}) {
      // Set before the node is made, because LocalNode takes its options by value.
      generate.numbering = numbering;
      LocalNode node(send, rows, generate);
      for (auto version : {ProtoVersion::V1_0, ProtoVersion::V1_1}) {
        SCOPED_TRACE(::testing::Message()
                     << name_of(numbering) << " numbering, " << (send == SendMethod::Writev ? "writev" : "sendfile")
                     << ", version " << (version == ProtoVersion::V1_0 ? "1.0" : "1.1"));
        testing::AsyncRunner run;
        auto conn = run.run(proto::connect_node(node.server->address(), proto::ConnectOptions{version}));
        ASSERT_TRUE(conn) << conn.error().to_string();
        const auto& made = node.tables->find("pad")->generated(version == ProtoVersion::V1_0 ? proto::RangeLayout::A
                                                                                             : proto::RangeLayout::B);
        ASSERT_TRUE(made);
        // Taken from the answer for this version's layout: under block numbering the expected rows
        // depend on where the block starts again.
        const std::uint64_t block_rows = made->block_rows();
        EXPECT_LT(block_rows, rows);
        // Twice on one connection: the second answer follows the first's last byte.
        for (int k = 0; k < 2; ++k) {
          auto out = run.run(
              proto::exchange(**conn, proto::Request{proto::RequestKind::RangeQuery, "pad", everything, nullptr}));
          ASSERT_TRUE(out) << out.error().to_string();
          const auto& ro = std::get<proto::RangeOutcome>(*out);
          ASSERT_TRUE(std::holds_alternative<Rows>(ro));
          const Rows& got = std::get<Rows>(ro);
          ASSERT_EQ(got.len(), rows);
          EXPECT_EQ(row_bytes(got), generated_rows(rt, 1, rows, block_rows, numbering));
        }
      }
    }
  }
}

// A client of the node's own: sends one range query on `table` and reads
// `keep` bytes of the answer, then hangs up.
void hang_up_after(const std::string& address, const std::string& table, std::uint32_t opcode, std::size_t keep) {
  // Only the port is taken from the address; the connection always goes to the loopback interface.
  const auto colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // GUID 1, size, opcode; the table's name; one box of no dimensions.
  ByteBuf frame(16, 0);
  frame[0] = 1;
  devnode::put_u32(frame, 0);  // the size, below
  devnode::put_u32(frame, opcode);
  devnode::put_text(frame, table);
  devnode::put_u32(frame, 1);
  devnode::put_u32(frame, 0);
  // Filled in last, when the length of the name is known. The size counts what follows it, so the
  // 16 bytes of GUID and its own 4 are taken off.
  store_le(frame.data() + 16, static_cast<std::uint32_t>(frame.size() - 20));
  // MSG_NOSIGNAL turns a write to a closed connection into an error the assertion can report;
  // without it SIGPIPE could end the whole test program.
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::size_t got = 0; got < keep;) {
    // Never asks for more than is still wanted, so exactly keep bytes are read and the rest of the
    // answer stays unread.
    const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), keep - got), 0);
    ASSERT_GT(r, 0) << "the answer ended early";
    got += static_cast<std::size_t>(r);
  }
  // Bytes left unread: closing resets the connection, and the node's next
  // write fails.
  ::close(fd);
}

TEST(BenchnodeServer, AClientThatHangsUpMidAnswerEndsItsConnectionOnly) {
  GenerateOptions generate;
  generate.enabled = true;
  struct Case {
    const char* what;
    SendMethod send;
    GenerateOptions generate;
    std::uint32_t opcode;
  };
  GenerateOptions exact = generate;
  exact.numbering = Numbering::Exact;
  const Case cases[] = {
      {"prebuilt, sendfile", SendMethod::Sendfile, {}, proto::OP_RANGE_QUERY_V1_1},
      {"prebuilt, writev", SendMethod::Writev, {}, proto::OP_RANGE_QUERY_V1_1},
      {"generated, sendfile, 1.1", SendMethod::Sendfile, generate, proto::OP_RANGE_QUERY_V1_1},
      {"generated, sendfile, 1.0", SendMethod::Sendfile, generate, proto::OP_RANGE_QUERY_V1_0},
      {"generated, writev, 1.0", SendMethod::Writev, generate, proto::OP_RANGE_QUERY_V1_0},
      {"generated exactly, 1.1", SendMethod::Sendfile, exact, proto::OP_RANGE_QUERY_V1_1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Far more than socket buffers hold: 64 MiB prebuilt, 3 GiB generated.
    const std::uint64_t big = c.generate.enabled ? (std::uint64_t{3} << 30) / 24 : (std::uint64_t{64} << 20) / 24;
    LocalNode node(c.send, 10, c.generate, big);
    // 1 MiB is read each time, far less than either table holds, so the node is still sending when
    // the connection closes. The second round shows that the first left the node able to serve.
    for (int k = 0; k < 2; ++k) hang_up_after(node.server->address(), "big", c.opcode, 1 << 20);
    // The node still answers, and the connections it lost are done.
    testing::AsyncRunner run;
    auto conn = run.run(proto::connect_node(node.server->address(), proto::ConnectOptions{}));
    ASSERT_TRUE(conn) << conn.error().to_string();
    const auto everything = std::make_shared<const std::vector<Hrect>>(std::vector<Hrect>{Hrect{}});
    auto out =
        run.run(proto::exchange(**conn, proto::Request{proto::RequestKind::RangeQuery, "pad", everything, nullptr}));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(std::get<Rows>(std::get<proto::RangeOutcome>(*out)).len(), 10u);
    // Closes the driver's own connection too; while it was open the count below could not reach 0.
    conn->reset();
    // Polled, since the server notices closed connections in its own time.
    EXPECT_TRUE(eventually([&] { return node.server->connections() == 0; })) << node.server->connections();
  }
}

// Needs Java: a ZooKeeper server of its own.
TEST(BenchnodeCoordination, RegistersAndFollowsTheSchemas) {
  testing::ZooKeeperServer zk;
  ASSERT_TRUE(zk.ready()) << zk.log();
  testing::AsyncRunner run;
  auto client = run.run(zk::Client::connect(run.executor(), zk.address()));
  ASSERT_TRUE(client) << client.error().to_string();
  // A failed assertion in here returns from the lambda only, so the test goes on after it.
  auto put = [&](const std::string& path, const std::string& text) {
    const zk::Bytes data(text.begin(), text.end());
    auto made = run.run(client->create(path, data, zk::open_acl_unsafe()));
    ASSERT_TRUE(made) << path << ": " << made.error().to_string();
  };
  auto schema_json = [](RowType rt) { return schema_to_json(*Schema::from_row_type(std::move(rt))); };
  // Parents come before their children, because ZooKeeper does not create missing parent nodes.
  put("/node-count", "3");
  put("/vorn-schema", "");
  put("/vorn-schema/hx", "");
  put("/vorn-schema/hx/t1", schema_json(row_type({{"a", "i64"}}, "t1")));

  auto coord = std::make_shared<Coordination>(1, zk.address(), "127.0.0.1:9", std::chrono::seconds(10));
  // Each side needs the other: the tables read their schemas through coord, and coord is given the
  // tables afterwards. Both links must be in place before start.
  auto tables =
      std::make_shared<Tables>(1, RowCounts{}, [coord](const std::string& name) { return coord->read_schema(name); });
  coord->set_tables(tables);
  // A promise can be set only once, so each callback may run no more than once. Both promises are
  // captured by reference and have to outlive the coordination's work.
  std::promise<void> ready, finished;
  coord->start([&] { ready.set_value(); }, [&] { finished.set_value(); });
  ASSERT_EQ(ready.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  auto held = run.run(client->get_data("/hexaplex-nodes/node-1"));
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_EQ(std::string(held->begin(), held->end()), "127.0.0.1:9");
  // Polled, as being ready does not promise that the cluster size has been read yet.
  EXPECT_TRUE(eventually([&] { return coord->cluster_size() == 3; }));

  // Held until after the schema changes, to show that the table a caller already has keeps its old
  // row type.
  auto t1 = tables->find("t1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->rtype().row_size(), 8u);
  EXPECT_FALSE(tables->find("none"));
  EXPECT_FALSE(tables->find("../node-count")) << "a name that leaves the schemas";

  // Made anew with other columns: the node reports the change and answers
  // with the new rows; the old answer lives on for whoever holds it.
  ASSERT_TRUE(run.run(client->remove("/vorn-schema/hx/t1")));
  put("/vorn-schema/hx/t1", schema_json(row_type({{"a", "i64"}, {"b", "i32"}}, "t1")));
  // 8 bytes of i64 and 4 of i32: rows are not padded to a multiple of 8.
  EXPECT_TRUE(eventually([&] { return tables->find("t1")->rtype().row_size() == 12; }));
  EXPECT_EQ(t1->rtype().row_size(), 8u);

  coord->stop();
  // Waits until the coordination has finished, as stop alone does not show that its session is
  // closed.
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Its session closed: the registration went with it.
  auto gone = run.run(client->get_data("/hexaplex-nodes/node-1"));
  ASSERT_FALSE(gone);
  // The error code matters: a lost connection would also make the read fail, but only NoNode shows
  // that the registration is gone.
  EXPECT_EQ(zk::error_code(gone.error()), zk::ErrorCode::NoNode);
}

}  // namespace
}  // namespace kvex::benchnode
