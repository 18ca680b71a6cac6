// Whether a list of boxes means what its caller wrote, checked against the
// table before anything is sent.
//
// Interval k of a box bounds the table's k-th dimension: its k-th indexed
// column (weight above 0), in column order. A box may leave its last
// dimensions open by giving fewer intervals, and an interval whose lower
// bound lies above its upper one is empty; both are well defined and go to
// the nodes as given. A box with more intervals than the table has
// dimensions, or a NaN bound, is refused: the nodes would ignore the extra
// intervals (and a delete would remove rows the caller never selected) or
// select nothing without a word.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "kvex/error/error_report.hpp"
#include "kvex/proto/messages.hpp"
#include "kvex/schema/schema.hpp"

namespace kvex {

struct InvalidBox {
  std::string table;
  std::size_t box = 0;
  std::string why;
  // "Invalid box 0 for table t: ..."
  std::string message() const;
};

Result<void> check_boxes(const Schema& schema, std::span<const Hrect> boxes);

}  // namespace kvex
