/*
 * Works out which shard a row belongs to and which shards a node holds. CubefEvaluator runs the
 * cubing function as a stack program, reading columns through column_as_i64, and shard_of brings
 * its result into 0 to n-1. Placement::make names a node's shards, which slot_of compares with
 * that number. Sums wrap because they are done on unsigned values; signed overflow is undefined in
 * C++.
 */
#include "shard.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace kvex::devnode {

namespace {

std::int64_t int_at(const std::uint8_t* p, std::uint8_t width) {
  switch (width) {
    case 8: return load_le<std::int8_t>(p);
    case 16: return load_le<std::int16_t>(p);
    case 32: return load_le<std::int32_t>(p);
    default: return load_le<std::int64_t>(p);
  }
}

// Widths up to 32 keep their value; a 64-bit value from 2^63 up turns negative, so 2^64-1 becomes
// -1.
std::int64_t uint_at(const std::uint8_t* p, std::uint8_t width) {
  switch (width) {
    case 8: return load_le<std::uint8_t>(p);
    case 16: return load_le<std::uint16_t>(p);
    case 32: return load_le<std::uint32_t>(p);
    default: return static_cast<std::int64_t>(load_le<std::uint64_t>(p));
  }
}

// Casting a double outside the int64_t range is undefined, so such values are caught before the
// cast, which turns 1.9 into 1 and -1.9 into -1.
std::int64_t truncate(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact in a double; anything at or above it is out of range.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself fits and goes through the cast, hence "<" here but ">=" above.
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t float_at(const std::uint8_t* p, std::uint8_t width) {
  return width == 32 ? truncate(load_le<float>(p)) : truncate(load_le<double>(p));
}

std::int64_t wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

std::int64_t column_as_i64(const Column& col, const std::uint8_t* row) {
  const std::uint8_t* p = row + col.offset;
  const auto& ph = col.physical();
  switch (ph.kind) {
    case PhysKind::Bool: return *p != 0;
    case PhysKind::Varlen: return 0;  // no table holds one
    case PhysKind::Int:
    case PhysKind::IPair: return int_at(p, ph.width);
    case PhysKind::Uint:
    case PhysKind::UPair: return uint_at(p, ph.width);
    case PhysKind::Float:
    case PhysKind::FPair: return float_at(p, ph.width);
  }
  return 0;
}

// Keeps pointers to the program and the row type, so both must outlive the evaluator. Calls share
// stack_, so threads need an evaluator each.
CubefEvaluator::CubefEvaluator(const Cubef& cubef, const RowType& rtype) : program_(&cubef.expr()), rtype_(&rtype) {
  stack_.reserve(program_->size());
}

std::int64_t CubefEvaluator::operator()(const std::uint8_t* row) {
  using K = CubefOp::Kind;
  stack_.clear();
  // A compiled program is well formed; the checks below only keep a broken
  // one from reading outside the stack or the row.
  auto pop = [&]() -> std::int64_t {
    if (stack_.empty()) return 0;
    const auto v = stack_.back();
    stack_.pop_back();
    return v;
  };
  for (const CubefOp& op : *program_) {
    switch (op.kind) {
      case K::IConst: stack_.push_back(op.value); break;
      case K::Col:
        stack_.push_back(op.column < rtype_->num_columns() ? column_as_i64(rtype_->column(op.column), row) : 0);
        break;
      case K::Neg: stack_.push_back(wrap(0 - static_cast<std::uint64_t>(pop()))); break;
      default: {
        // The right operand was pushed last and comes off first: pushing 10, then 3, then Sub
        // gives 7.
        const std::int64_t b = pop();
        const std::int64_t a = pop();
        const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
        std::int64_t r = 0;
        switch (op.kind) {
          case K::Add: r = wrap(ua + ub); break;
          case K::Sub: r = wrap(ua - ub); break;
          case K::Mul: r = wrap(ua * ub); break;
          case K::Div:
            if (b == 0)
              r = 0;
            else if (b == -1)
              r = wrap(0 - ua);  // MIN / -1 wraps to MIN
            else
              r = a / b;
            break;
          // A remainder by -1 is 0 for any a, and computing it for INT64_MIN would overflow.
          case K::Mod: r = (b == 0 || b == -1) ? 0 : a % b; break;
          default: break;
        }
        stack_.push_back(r);
      }
    }
  }
  return stack_.empty() ? 0 : stack_.back();
}

std::uint64_t shard_of(std::int64_t v, std::uint64_t n) {
  if (v >= 0) return static_cast<std::uint64_t>(v) % n;
  // |v| without overflow, also for INT64_MIN.
  const std::uint64_t mag = static_cast<std::uint64_t>(-(v + 1)) + 1;
  const std::uint64_t r = mag % n;
  // For v = -7 and n = 3, mag is 7 and r is 1, giving 2. For -6, r is 0 and n - r would be 3,
  // which is no shard.
  return r == 0 ? 0 : n - r;
}

Placement Placement::make(std::uint64_t n, std::int32_t index) {
  Placement p;
  p.n = n;
  // Both shards stay absent here, so slot_of answers None for any row.
  if (n == 0 || index < 0 || static_cast<std::uint64_t>(index) >= n) return p;
  const auto i = static_cast<std::uint64_t>(index);
  p.own = i;
  // With n = 4, node 2 holds shards 2 and 1, and node 0 wraps round to hold 0 and 3.
  if (n > 1) p.prev = i == 0 ? n - 1 : i - 1;
  return p;
}

}  // namespace kvex::devnode
