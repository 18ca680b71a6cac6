/*
 * Checks each box's interval count against the table's dimensions, then its bounds for NaN, and
 * stops at the first fault, so a refusal carries one box index and one reason. The count comes
 * from the schema's dimension flags; column names are fetched only to word a refusal. An empty
 * list of boxes passes.
 */
#include "kvex/session/boxes.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kvex/error/utf8.hpp"
#include "kvex/util/text.hpp"

namespace kvex {

std::string InvalidBox::message() const {
  return fmt::format("Invalid box {} for table {}: {}", box, shown(table), why);
}

namespace {

std::string dimension_names(const std::vector<std::string>& dims) {
  std::string out;
  for (const auto& d : dims) {
    if (!out.empty()) out += ", ";
    out += quoted(shown(d));
  }
  return out;
}

}  // namespace

Result<void> check_boxes(const Schema& schema, std::span<const Hrect> boxes) {
  std::vector<std::string> dims;  // made only when a box needs naming
  auto names = [&]() -> const std::vector<std::string>& {
    if (dims.empty()) dims = schema.indexed_columns();
    return dims;
  };
  const auto is_dim = schema.dimensions();
  const auto count = static_cast<std::size_t>(std::count(is_dim.begin(), is_dim.end(), true));
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const Hrect& box = boxes[b];
    // Must precede the bounds loop: with dims() at most count, names()[k] stays in range there,
    // since both lists follow the columns of weight above 0.
    if (box.dims() > count) {
      std::string why =
          count == 0 ? fmt::format("it has {} interval{}, and the table has no dimension (no column of weight above 0)",
                                   box.dims(), box.dims() == 1 ? "" : "s")
                     : fmt::format("it has {} interval{}, and the table has {} dimension{} ({})", box.dims(),
                                   box.dims() == 1 ? "" : "s", count, count == 1 ? "" : "s", dimension_names(names()));
      return fail(InvalidBox{schema.name(), b, std::move(why)});
    }
    for (std::size_t k = 0; k < box.dims(); ++k) {
      // Bounds lie in pairs, lower then upper: k = 1 reads bounds[2] and bounds[3]. If both are
      // NaN, the lower is reported.
      const bool low = std::isnan(box.bounds[2 * k]);
      if (!low && !std::isnan(box.bounds[2 * k + 1])) continue;
      return fail(InvalidBox{schema.name(), b,
                             fmt::format("the {} bound of dimension {} ({}) is NaN", low ? "lower" : "upper", k,
                                         quoted(shown(names()[k])))});
    }
  }
  return {};
}

}  // namespace kvex
