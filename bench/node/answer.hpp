// The prebuilt answers of the bench node: for a table's row type, a node
// index and a row count, the whole body of a range-query response in either
// layout, built once and then sent as it lies for every query.
//
// Row contents are fixed so a benchmark can check what it read: row j of
// node i is row number n = i * rows + j of the cluster, and every column
// holds n in its own type (integers cut to their width, floats rounded,
// booleans n & 1, a pair n and n + 1, a variable-length value empty).
// Padding and null bitmaps are zero: no value is null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kvex/error/error_report.hpp"
#include "kvex/proto/messages.hpp"
#include "kvex/rows/rows.hpp"
#include "kvex/types/row_type.hpp"

namespace kvex::benchnode {

// The number of a row in the cluster, as its columns hold it.
inline std::uint64_t row_number(std::int32_t node, std::uint64_t rows_per_node, std::uint64_t j) {
  return static_cast<std::uint64_t>(node < 0 ? 0 : node) * rows_per_node + j;
}

// Writes the fixed part of the row numbered n (row_size bytes, zeroed first).
void write_row(const RowType& rt, std::uint64_t n, std::uint8_t* row);
// The same without clearing the row first: padding keeps what it holds, so
// a row written once can be renumbered in place.
void write_values(const RowType& rt, std::uint64_t n, std::uint8_t* row);

// A response body held in a memory file, so that it can be sent with
// sendfile (the kernel hands the file's pages to the socket without copying
// them) or written from its mapping.
class AnswerBody {
 public:
  // An empty file of `size` bytes, mapped for writing.
  static Result<AnswerBody> allocate(std::size_t size, const char* name);
  AnswerBody(AnswerBody&& o) noexcept;
  AnswerBody& operator=(AnswerBody&& o) noexcept;
  AnswerBody(const AnswerBody&) = delete;
  AnswerBody& operator=(const AnswerBody&) = delete;
  ~AnswerBody();

  int fd() const { return fd_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> writable() { return {data_, size_}; }

 private:
  AnswerBody(int fd, std::uint8_t* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct AnswerSpec {
  const RowType* rtype = nullptr;
  std::string row_type_name;  // the table's name
  std::string query_id;
  std::int32_t node = 0;
  std::uint64_t rows = 0;
  proto::RangeLayout layout = proto::RangeLayout::B;
};

// Rows of a layout-A answer go in chunks of whole rows of about this size
// (a row of variable length is a chunk of its own, as the driver reads it).
inline constexpr std::size_t kChunkBytes = 1 << 20;

// The body of the answer: the rows asked for, or, where they cannot be
// sent (a layout-B block of rows of variable length, more than the 32-bit
// fields hold), the error status a node answers with instead.
Result<AnswerBody> build_answer(const AnswerSpec& spec);

// The body of an error answer with this status and message (small: it is
// built for the request it answers).
ByteBuf error_answer(proto::RangeLayout layout, std::uint32_t status, const std::string& message,
                     const std::string& query_id);

}  // namespace kvex::benchnode
