// Response bodies a scripted storage node sends, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvex/types/row_type.hpp"
#include "support/scripted_reader.hpp"

namespace kvex::testing {

// A layout-B range answer: `rows` rows of one "u64" column (type code 8),
// each holding `fill` in every byte.
inline std::vector<std::uint8_t> block_answer(std::uint32_t rows, std::uint8_t fill = 0,
                                              std::string_view name = "tbl") {
  Bytes b;
  b.u32(rows * 8).u32(rows).bytes(std::vector<std::uint8_t>(rows * 8, fill)).u32(0).text("");
  b.u32(1).text("v").u32(8).u8(0);
  return b.text("q").text(name).u64(1);
}

// A layout-B answer like block_answer's whose row count says `announced`
// while it sends `rows` rows.
inline std::vector<std::uint8_t> block_answer_announcing(std::uint32_t announced, std::uint32_t rows,
                                                         std::uint8_t fill = 0) {
  std::vector<std::uint8_t> b = block_answer(rows, fill);
  store_le(b.data() + 4, announced);
  return b;
}

// A layout-B error answer.
inline std::vector<std::uint8_t> block_error(std::uint32_t status, std::string_view message) {
  Bytes b;
  b.u32(0).u32(0).u32(status).text(message).u32(1).text("v").u32(8).u8(0);
  return b.text("q").text("tbl").u64(1);
}

// A layout-A answer: status and message, one "u64" column, one chunk of `rows` rows.
inline std::vector<std::uint8_t> chunk_answer(std::uint32_t status, std::uint32_t rows) {
  Bytes b;
  b.u32(status).text(status ? "down" : "").u32(1).text("v").u32(8).u8(0);
  if (status || rows == 0) {
    b.u32(0);
  } else {
    b.u32(1).u32(rows * 8).zeros(rows * 8);
  }
  return b.text("q").text("tbl").u64(1);
}

// A layout-A answer like chunk_answer's (status 0) whose chunk count says
// `chunks` while it sends one chunk.
inline std::vector<std::uint8_t> chunk_answer_announcing(std::uint32_t chunks, std::uint32_t rows) {
  std::vector<std::uint8_t> b = chunk_answer(0, rows);
  store_le(b.data() + 22, chunks);  // after the status, the message and the one column
  return b;
}

inline std::vector<std::uint8_t> count_answer_i32(std::int32_t n) { return Bytes().i32(n); }
inline std::vector<std::uint8_t> count_answer_i64(std::int64_t n) { return Bytes().i64(n); }

}  // namespace kvex::testing
