#include "kvex/rows/columns.hpp"

#include <algorithm>
#include <cstring>

#include "kvex/runtime/runtime.hpp"
#include "kvex/util/huge_pages.hpp"

namespace kvex {

namespace {

bool is_epoch(const ScalarType& s) { return s.kind() == ScalarKind::Timestamp && !s.is_float(); }

bool is_pair(PhysKind k) { return k == PhysKind::IPair || k == PhysKind::UPair || k == PhysKind::FPair; }

const std::uint8_t* row_at(const RowsBuffer& part, std::size_t k) {
  return part.row_offs ? part.row_data.data() + (*part.row_offs)[k] : part.row_data.data() + k * part.row_size;
}

template <class In, class Out, class RowAt>
void gather(RowAt at, std::size_t n, std::size_t offset, unsigned elements, std::uint8_t* dst) {
  auto* out = reinterpret_cast<Out*>(dst);
  if (elements == 1) {
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<Out>(load_le<In>(at(k) + offset));
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      out[2 * k] = static_cast<Out>(load_le<In>(at(k) + offset));
      out[2 * k + 1] = static_cast<Out>(load_le<In>(at(k) + offset + sizeof(In)));
    }
  }
}

template <class RowAt>
void gather_fixed(const ColumnPlan& p, RowAt at, std::size_t n, std::uint8_t* dst) {
  if (p.out_bytes != p.in_bytes) {  // unsigned times, widened to Arrow's 64 bits
    switch (p.in_bytes) {
      case 1: return gather<std::uint8_t, std::int64_t>(at, n, p.offset, p.elements, dst);
      case 2: return gather<std::uint16_t, std::int64_t>(at, n, p.offset, p.elements, dst);
      default: return gather<std::uint32_t, std::int64_t>(at, n, p.offset, p.elements, dst);
    }
  }
  switch (p.in_bytes) {
    case 1: return gather<std::uint8_t, std::uint8_t>(at, n, p.offset, p.elements, dst);
    case 2: return gather<std::uint16_t, std::uint16_t>(at, n, p.offset, p.elements, dst);
    case 4: return gather<std::uint32_t, std::uint32_t>(at, n, p.offset, p.elements, dst);
    default: return gather<std::uint64_t, std::uint64_t>(at, n, p.offset, p.elements, dst);
  }
}

// Bit k of a bitmap that starts zeroed.
inline void set_bit(std::uint8_t* bits, std::size_t k) { bits[k >> 3] |= static_cast<std::uint8_t>(1u << (k & 7)); }

// The rows of one segment piece into the columns' buffers.
template <class RowAt>
void transpose(std::vector<std::unique_ptr<ColumnOut>>& cols, RowAt at, std::size_t n, std::size_t out) {
  for (auto& c : cols) {
    const ColumnPlan& p = c->plan;
    if (p.nullable) {
      std::int64_t nulls = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if ((at(k)[p.null_bit.byte] & p.null_bit.mask) != 0) {
          ++nulls;
        } else {
          set_bit(c->validity.data(), out + k);
        }
      }
      if (nulls != 0) c->nulls.fetch_add(nulls, std::memory_order_relaxed);
    }
    switch (p.kind) {
      case ColumnPlan::Kind::Fixed: gather_fixed(p, at, n, c->values.data() + out * p.out_bytes * p.elements); break;
      case ColumnPlan::Kind::Bits:
        for (std::size_t k = 0; k < n; ++k)
          if (at(k)[p.offset] != 0) set_bit(c->values.data(), out + k);
        break;
      case ColumnPlan::Kind::Bytes: {
        std::uint8_t* dst = c->values.data() + out;
        for (std::size_t k = 0; k < n; ++k) dst[k] = at(k)[p.offset] != 0 ? 1 : 0;
        break;
      }
      case ColumnPlan::Kind::Varlen: break;  // by the caller, in order
    }
  }
}

// Bytes one row takes in a column's values, for the columns whose values
// are written element by element (bits are set in a zeroed bitmap instead).
std::size_t element_bytes(const ColumnPlan& p) {
  switch (p.kind) {
    case ColumnPlan::Kind::Fixed: return std::size_t{p.out_bytes} * p.elements;
    case ColumnPlan::Kind::Bytes: return 1;
    default: return 0;
  }
}

// Rows a task takes: a multiple of 64, so no two tasks share a byte of a
// bitmap; about this many bytes of rows, so that making a task's share of
// every column present is one call per column, of a MiB or so.
constexpr std::size_t kTaskBytes = std::size_t{4} << 20;
// Rows a task transposes at a time: about this many bytes, so they stay in
// the cache while each column is written.
constexpr std::size_t kBlockBytes = 256 * 1024;
// Below this one thread does everything.
constexpr std::size_t kParallelBytes = std::size_t{8} << 20;

}  // namespace

ColumnPlan plan_column(const RowType& rt, std::size_t i, ColumnsFor target) {
  const Column& c = rt.column(i);
  ColumnPlan p;
  p.index = i;
  p.offset = c.offset;
  p.nullable = c.nullable;
  p.null_bit = rt.null_bit(i);
  if (c.phys.kind == PhysKind::Varlen) {
    p.kind = ColumnPlan::Kind::Varlen;
    p.utf8 = c.logical_type.category() == TypeCategory::Str;
    return p;
  }
  if (c.phys.kind == PhysKind::Bool) {
    p.kind = target == ColumnsFor::Arrow ? ColumnPlan::Kind::Bits : ColumnPlan::Kind::Bytes;
    return p;
  }
  p.in_bytes = c.phys.width / 8;
  p.out_bytes = target == ColumnsFor::Arrow && is_epoch(c.logical_type.scalar_type()) ? 8 : p.in_bytes;
  p.elements = is_pair(c.phys.kind) ? 2 : 1;
  return p;
}

std::vector<Segment> segments_of(const Rows& rows, std::size_t first, std::size_t count) {
  std::vector<Segment> out;
  std::size_t seen = 0, done = 0;
  for (const auto& part : rows.buffers()) {
    const std::size_t n = part.num_rows();
    if (done == count) break;
    if (first < seen + n) {
      const std::size_t from = first > seen ? first - seen : 0;
      const std::size_t take = std::min(n - from, count - done);
      out.push_back({&part, from, take, done});
      done += take;
    }
    seen += n;
  }
  return out;
}

ByteBuf uninitialised_buffer(std::size_t n) {
  ByteBuf b;
  b.resize(std::max<std::size_t>(n, 8));
  advise_huge_pages(b.data(), b.size());
  return b;
}

void transpose_fixed(const std::vector<Segment>& segs, std::size_t count, std::size_t row_size,
                     std::vector<std::unique_ptr<ColumnOut>>& cols) {
  const std::size_t row_bytes = std::max<std::size_t>(row_size, 1);
  const std::size_t per_task = std::max<std::size_t>(64, kTaskBytes / row_bytes / 64 * 64);
  const std::size_t per_block = std::max<std::size_t>(64, kBlockBytes / row_bytes);
  const std::size_t tasks = (count + per_task - 1) / per_task;
  auto task = [&](std::size_t t) {
    const std::size_t from = t * per_task, to = std::min(count, from + per_task);
    // The task's share of each column, made present at once rather than a
    // page fault per 4 KiB as the elements come.
    for (auto& c : cols) {
      const std::size_t e = element_bytes(c->plan);
      if (e != 0) prefault(c->values.data() + from * e, (to - from) * e);
    }
    for (const auto& s : segs) {
      const std::size_t lo = std::max(from, s.out), hi = std::min(to, s.out + s.count);
      if (lo >= hi) continue;
      const RowsBuffer& part = *s.part;
      for (std::size_t b = lo; b < hi; b += per_block) {
        const std::size_t n = std::min(per_block, hi - b);
        const std::size_t k0 = s.first + (b - s.out);
        if (!part.row_offs) {
          const std::uint8_t* base = part.row_data.data() + k0 * part.row_size;
          const std::size_t rs = part.row_size;
          transpose(
              cols, [base, rs](std::size_t k) { return base + k * rs; }, n, b);
        } else {
          transpose(
              cols, [&part, k0](std::size_t k) { return row_at(part, k0 + k); }, n, b);
        }
      }
    }
  };
  if (count * row_bytes < kParallelBytes) {
    for (std::size_t t = 0; t < tasks; ++t) task(t);
  } else {
    run_shared(tasks, task);
  }
}

Result<std::vector<ByteBuf>> export_columns(const Rows& rows) {
  auto size = rows.export_size(ExportLayout::Rows);
  if (!size) return forward_error(std::move(size));
  const RowType& rt = rows.rtype();
  const std::size_t count = rows.len();
  std::vector<std::unique_ptr<ColumnOut>> cols;
  for (std::size_t i = 0; i < rt.num_columns(); ++i) {
    auto c = std::make_unique<ColumnOut>();
    c->plan = plan_column(rt, i, ColumnsFor::NumPy);
    c->values = uninitialised_buffer(count * element_bytes(c->plan));
    cols.push_back(std::move(c));
  }
  transpose_fixed(segments_of(rows, 0, count), count, rt.row_size(), cols);
  std::vector<ByteBuf> out;
  out.reserve(cols.size());
  for (auto& c : cols) {
    c->values.resize(count * element_bytes(c->plan));  // a shrink keeps the memory
    out.push_back(std::move(c->values));
  }
  return out;
}

}  // namespace kvex
