#include "kvex/rows/rows.hpp"
#include "kvex/log/targets.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "kvex/log/logger.hpp"
#include "kvex/runtime/runtime.hpp"
#include "kvex/util/text.hpp"

namespace kvex {

std::string_view rows_error_text(RowsError e) {
  switch (e) {
    case RowsError::InvalidOffset: return "invalid offset";
    case RowsError::InvalidOffLen: return "invalid off+len";
    case RowsError::MissingOffsets: return "missing offsets";
    case RowsError::UnexpectedOffsets: return "unexpected offsets";
    case RowsError::UnexpectedSize: return "unexpected size";
    case RowsError::NoParts: return "no row parts";
    case RowsError::RowTypeMismatch: return "row types differ";
  }
  return "?";
}

// An offset list decides the count even when it is empty. Without one only whole rows count: 40
// bytes at a row_size of 16 are 2 rows.
std::size_t RowsBuffer::num_rows() const {
  if (row_offs) return row_offs->size();
  return row_size == 0 ? 0 : row_data.size() / row_size;
}

std::span<const std::uint8_t> RowsBuffer::row(std::size_t k) const {
  const std::span<const std::uint8_t> data(row_data.data(), row_data.size());
  if (row_offs) {
    const auto& offs = *row_offs;
    const std::size_t s = offs[k];
    // A row ends where the next begins, the last one at the end of the data: offsets 0 and 24 in
    // 60 bytes give rows of 24 and 36. Offsets must ascend, or e - s would wrap.
    const std::size_t e = k + 1 < offs.size() ? offs[k + 1] : row_data.size();
    return data.subspan(s, e - s);
  }
  return data.subspan(k * row_size, row_size);
}

RowArena::RowArena(std::size_t size)
    : data_(
          static_cast<std::uint8_t*>(::operator new(std::max<std::size_t>(size, 1), std::align_val_t{kHugePageSize}))),
      size_(size) {
  advise_huge_pages(data_, size_);
}

std::shared_ptr<RowArena> RowArena::adopt_mapping(std::uint8_t* map, std::size_t size) {
  return std::shared_ptr<RowArena>(new RowArena(map, size, true));
}

RowArena::~RowArena() { release_buffer(data_, size_, mapped_); }

namespace {

// More threads than this contend for the kernel's page lists, and the
// pages go back no sooner (measured here: 1 GiB of 4 KiB pages took 100 ms
// on one thread, 58 ms on four, 50 on eight and 110 on fifteen).
constexpr std::size_t kReleasePieces = 4;

// Drops the pages wholly inside [p, p + n) (their contents are no longer
// wanted), a piece on each of a few threads.
void drop_pages(void* p, std::size_t n) noexcept {
  static const std::size_t page = [] {
    const long sz = ::sysconf(_SC_PAGESIZE);
    return sz > 0 ? static_cast<std::size_t>(sz) : std::size_t{4096};
  }();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + n) / page * page;
  if (end <= first) return;
  const std::size_t pages = (end - first) / page;
  const std::size_t per_piece = (pages + kReleasePieces - 1) / kReleasePieces * page;
  const std::size_t pieces = (end - first + per_piece - 1) / per_piece;
  struct Span {
    std::uintptr_t first, end;
    std::size_t per_piece;
  } span{first, end, per_piece};
  const Span* sp = &span;
  run_shared(pieces, [sp](std::size_t i) {
    const std::uintptr_t a = sp->first + i * sp->per_piece;
    const std::uintptr_t b = std::min(sp->end, a + sp->per_piece);
    ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
  });
}

}  // namespace

void release_buffer(void* p, std::size_t n, bool mapped) noexcept {
  if (n >= kSharedReleaseBytes) drop_pages(p, n);
  if (mapped) {
    ::munmap(p, n);
  } else {
    ::operator delete(p, std::align_val_t{kHugePageSize});
  }
}

RowsBuffer make_part(std::uint64_t row_size, std::optional<std::vector<std::uint32_t>> offsets, ByteBuf data) {
  return RowsBuffer{row_size, std::move(data), std::move(offsets)};
}

std::optional<RowsError> check_row_bytes(const RowType& rt, std::size_t len) {
  if (rt.any_varlen()) return RowsError::MissingOffsets;
  // A row size of 0 is kept away from the modulo and accepts only empty data. At a row size of 16,
  // 48 bytes pass and 40 are refused.
  if (rt.row_size() == 0 ? len != 0 : len % rt.row_size() != 0) return RowsError::UnexpectedSize;
  return std::nullopt;
}

std::optional<RowsError> check_part(const RowType& rt, const RowsBuffer& part) {
  // num_rows divides by the part's own row_size while exports step by the type's, so the two must
  // agree.
  if (part.row_size != rt.row_size()) return RowsError::UnexpectedSize;
  const std::size_t len = part.row_data.size();
  if (!rt.any_varlen()) {
    if (part.row_offs) return RowsError::UnexpectedOffsets;
    return check_row_bytes(rt, len);
  }
  if (!part.row_offs) return RowsError::MissingOffsets;
  const auto& offs = *part.row_offs;
  const std::size_t rs = rt.row_size();
  const std::uint8_t* data = part.row_data.data();
  for (std::size_t k = 0; k < offs.size(); ++k) {
    const std::size_t s = offs[k];
    const std::size_t e = k + 1 < offs.size() ? offs[k + 1] : len;
    // A row must start before it ends, hold its fixed part and stay inside the data.
    if (s >= e || e - s < rs || e > len) return RowsError::InvalidOffset;
    const std::size_t row_len = e - s;
    for (const Column& c : rt.columns()) {
      if (c.phys.kind != PhysKind::Varlen) continue;
      const std::uint8_t* slot = data + s + c.offset;
      // A slot is two little-endian 32-bit numbers: the value's offset from the start of its row,
      // then its length. The offset is widened to 64 bits so that adding the length cannot wrap.
      const std::uint64_t off = load_le<std::uint32_t>(slot);
      const std::uint32_t vlen = load_le<std::uint32_t>(slot + 4);
      // The variable part starts right after the fixed part: our writer puts
      // the first value exactly at row_size (an empty value of the last
      // column sits exactly at the row's end), so both bounds are inclusive.
      if (off < rs || off > row_len) return RowsError::InvalidOffset;
      // With a fixed part of 16 in a row of 40 bytes, offset 16 and length 24 end at 40 and pass;
      // length 25 is refused.
      const std::uint64_t end = off + vlen;
      if (end > 0xFFFFFFFFull || end > row_len) return RowsError::InvalidOffLen;
    }
  }
  return std::nullopt;
}

MetaMap::MetaMap() = default;
MetaMap::~MetaMap() = default;
MetaMap::MetaMap(const MetaMap&) = default;
MetaMap::MetaMap(MetaMap&&) noexcept = default;
MetaMap& MetaMap::operator=(const MetaMap&) = default;
MetaMap& MetaMap::operator=(MetaMap&&) noexcept = default;

void MetaMap::set(std::string key, MetaValue value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into entries_, so a later set that appends can leave it dangling.
const MetaValue* MetaMap::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

std::string MetaMap::to_string() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : entries_) {
    if (!first) out += ", ";
    first = false;
    out += quoted(k);
    out += ": ";
    out += v.to_string();
  }
  out += '}';
  return out;
}

std::string MetaValue::to_string() const {
  struct V {
    std::string operator()(std::int64_t v) const { return fmt::format("Int({})", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("Uint({})", v); }
    std::string operator()(double v) const { return "Float(" + float_text(v) + ")"; }
    std::string operator()(const std::string& v) const { return "Str(" + quoted(v) + ")"; }
    std::string operator()(const MetaMap& v) const { return "Obj(" + v.to_string() + ")"; }
  };
  return std::visit(V{}, value);
}

std::string Metadata::to_string() const { return "Metadata(" + entries.to_string() + ")"; }

std::string RowsBuffer::to_string() const {
  std::string out = fmt::format("RowsBuffer {{ row_size: {}, row_data: ", row_size);
  out += byte_string_literal(std::span(row_data.data(), row_data.size()));
  out += ", row_offs: ";
  if (row_offs) {
    out += fmt::format("Some([{}])", fmt::join(*row_offs, ", "));
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::expected<Rows, RowsError> Rows::from_parts(RowType rt, std::vector<RowsBuffer> parts) {
  if (parts.empty()) return std::unexpected(RowsError::NoParts);
  for (const auto& p : parts)
    if (auto e = check_part(rt, p)) return std::unexpected(*e);
  return Rows(std::move(rt), std::move(parts));
}

std::expected<Rows, RowsError> Rows::from_bytes(RowType rt, ByteBuf data) {
  const std::uint64_t rs = rt.row_size();
  std::vector<RowsBuffer> parts;
  parts.push_back(make_part(rs, std::nullopt, std::move(data)));
  return from_parts(std::move(rt), std::move(parts));
}

namespace {

// A part without rows, with an empty offset list when the row type needs one.
RowsBuffer empty_part(const RowType& rt) {
  // in_place makes a list that is present but empty. With nullopt, appends would record no offsets
  // and num_rows would divide by the row size instead.
  return make_part(rt.row_size(),
                   rt.any_varlen() ? std::optional<std::vector<std::uint32_t>>(std::in_place) : std::nullopt, {});
}

}  // namespace

Rows Rows::empty(RowType rt) {
  std::vector<RowsBuffer> parts;
  parts.push_back(empty_part(rt));
  return Rows(std::move(rt), std::move(parts));
}

void Rows::rename(std::string name) { rtype_ = rtype_.renamed(std::move(name)); }

std::size_t Rows::len() const {
  std::size_t n = 0;
  for (const auto& p : buffers_) n += p.num_rows();
  return n;
}

std::span<std::uint8_t> Rows::append_row(std::size_t n) {
  auto r = append_row_uninit(n);
  // A row of no bytes (a row type without columns) may land in a part that
  // has no storage yet: there is nothing to clear, and no pointer to clear it at.
  if (n) std::memset(r.data(), 0, n);
  return r;
}

// n is not compared with the row type. For a fixed-size type it must be the row size, since
// num_rows derives the count from the bytes.
std::span<std::uint8_t> Rows::append_row_uninit(std::size_t n) {
  // The limit keeps row starts within the 32-bit offsets. A row longer than the limit still goes
  // whole into a part of its own, at offset 0.
  if (buffers_.back().row_data.size() + n > max_part_size_) {
    buffers_.push_back(empty_part(rtype_));
  }
  RowsBuffer& part = buffers_.back();
  const std::size_t o = part.row_data.size();
  part.row_data.resize(o + n);
  if (part.row_offs) part.row_offs->push_back(static_cast<std::uint32_t>(o));
  // resize may move the storage, so the address is taken after it; this is also why an earlier
  // range dies with the next append.
  return {part.row_data.data() + o, n};
}

std::expected<void, RowsError> Rows::merge(Rows&& other) {
  if (!(other.rtype_ == rtype_)) return std::unexpected(RowsError::RowTypeMismatch);
  // The one allocation happens before any part moves, so if it throws both sides are still whole.
  buffers_.reserve(buffers_.size() + other.buffers_.size());
  for (auto& p : other.buffers_) buffers_.push_back(std::move(p));
  // other keeps its metadata, which is not merged, but no parts, so it must not be appended to.
  other.buffers_.clear();
  return {};
}

struct ExportError {
  std::string message() const { return "All column types must be non-nullable and of fixed size"; }
};

Result<std::size_t> Rows::export_size(ExportLayout layout) const {
  if (rtype_.any_nullable() || rtype_.any_varlen()) return fail(ExportError{});
  // With an alignment of 1 the rows carry no padding and go over whole.
  const bool whole = layout == ExportLayout::Rows || rtype_.alignment() == 1;
  return len() * (whole ? rtype_.row_size() : rtype_.unaligned_size());
}

namespace {

// A run of rows of one part and where its export goes.
struct ExportPiece {
  const std::uint8_t* src;
  std::size_t rows;
  std::uint8_t* dst;
};

// Copies the first `n` bytes of each of `rows` rows lying `stride` bytes
// apart into rows lying `n` bytes apart. A row goes over in a few wide moves
// of a size known here, the last overlapping the one before where `n` is
// not a multiple of it, so no byte outside a row's first `n` is read or
// written: a call of memcpy per row, of a size known only at run time,
// costs more than the bytes it moves.
void copy_prefixes(std::uint8_t* dst, const std::uint8_t* src, std::size_t rows, std::size_t stride, std::size_t n) {
  const auto move = [](std::uint8_t* d, const std::uint8_t* s, auto width) {
    std::memcpy(d, s, decltype(width)::value);
  };
  using W16 = std::integral_constant<std::size_t, 16>;
  using W8 = std::integral_constant<std::size_t, 8>;
  using W4 = std::integral_constant<std::size_t, 4>;
  using W2 = std::integral_constant<std::size_t, 2>;
  if (n >= 16) {
    for (std::size_t k = 0; k < rows; ++k, src += stride, dst += n) {
      std::size_t o = 0;
      for (; o + 16 <= n; o += 16) move(dst + o, src + o, W16{});
      if (o != n) move(dst + n - 16, src + n - 16, W16{});
    }
  } else if (n >= 8) {
    for (std::size_t k = 0; k < rows; ++k, src += stride, dst += n) {
      move(dst, src, W8{});
      move(dst + n - 8, src + n - 8, W8{});
    }
  } else if (n >= 4) {
    for (std::size_t k = 0; k < rows; ++k, src += stride, dst += n) {
      move(dst, src, W4{});
      move(dst + n - 4, src + n - 4, W4{});
    }
  } else if (n >= 2) {
    for (std::size_t k = 0; k < rows; ++k, src += stride, dst += n) {
      move(dst, src, W2{});
      move(dst + n - 2, src + n - 2, W2{});
    }
  } else if (n == 1) {
    for (std::size_t k = 0; k < rows; ++k, src += stride) *dst++ = *src;
  }
}

// How much of the destination is made present at once: enough that the
// call costs nothing next to the faults it saves, little enough that the
// cleared pages are still in the cache when the rows are written over them.
constexpr std::size_t kPrefaultBytes = std::size_t{4} << 20;

void copy_piece(const ExportPiece& p, std::size_t row_size, std::size_t out_size) {
  const std::size_t step = std::max<std::size_t>(1, kPrefaultBytes / std::max<std::size_t>(1, out_size));
  const std::uint8_t* src = p.src;
  std::uint8_t* dst = p.dst;
  for (std::size_t left = p.rows; left != 0;) {
    const std::size_t n = std::min(left, step);
    prefault(dst, n * out_size);
    if (row_size == out_size) {
      std::memcpy(dst, src, n * row_size);
    } else {
      copy_prefixes(dst, src, n, row_size, out_size);
    }
    src += n * row_size;
    dst += n * out_size;
    left -= n;
  }
}

// Pieces small enough to share out, large enough that handing one over
// costs nothing next to copying it.
constexpr std::size_t kExportPieceBytes = std::size_t{16} << 20;
// Below this one thread copies everything.
constexpr std::size_t kParallelExportBytes = std::size_t{64} << 20;

}  // namespace

void Rows::export_into(std::span<std::uint8_t> dst, ExportLayout layout) const {
  const std::size_t rs = rtype_.row_size();
  const bool realign = layout == ExportLayout::Packed && rtype_.alignment() != 1;
  if (realign) log::warn(log::targets::kExport, "Realigning rows, which involves a lot of copying!");
  const std::size_t out_size = realign ? rtype_.unaligned_size() : rs;
  if (out_size == 0) return;
  const std::size_t piece_rows = std::max<std::size_t>(1, kExportPieceBytes / std::max<std::size_t>(1, rs));
  std::vector<ExportPiece> pieces;
  std::uint8_t* out = dst.data();
  for (const auto& p : buffers_) {
    const std::size_t n = p.num_rows();
    for (std::size_t first = 0; first < n; first += piece_rows) {
      const std::size_t count = std::min(piece_rows, n - first);
      pieces.push_back({p.row_data.data() + first * rs, count, out});
      out += count * out_size;
    }
  }
  if (dst.size() < kParallelExportBytes || pieces.size() < 2) {
    for (const auto& piece : pieces) copy_piece(piece, rs, out_size);
    return;
  }
  run_shared(pieces.size(), [&](std::size_t i) { copy_piece(pieces[i], rs, out_size); });
}

std::optional<std::span<const std::uint8_t>> Rows::exported_in_place(ExportLayout layout) const {
  if (!export_size(layout)) return std::nullopt;
  const std::size_t rs = rtype_.row_size();
  const bool realign = layout == ExportLayout::Packed && rtype_.alignment() != 1;
  if (realign && rtype_.unaligned_size() != rs) return std::nullopt;
  const std::uint8_t* start = nullptr;
  const std::uint8_t* end = nullptr;
  for (const auto& p : buffers_) {
    const std::size_t bytes = p.num_rows() * rs;
    if (bytes == 0) continue;
    if (start == nullptr) {
      start = p.row_data.data();
    } else if (p.row_data.data() != end) {
      return std::nullopt;
    }
    end = p.row_data.data() + bytes;
  }
  if (start == nullptr) return std::nullopt;
  if (realign) log::warn(log::targets::kExport, "Realigning rows, which involves a lot of copying!");
  return std::span<const std::uint8_t>(start, static_cast<std::size_t>(end - start));
}

Result<ByteBuf> Rows::to_bytes() const {
  auto size = export_size();
  if (!size) return forward_error(std::move(size));
  ByteBuf out(*size);
  export_into(out);
  return out;
}

std::string Rows::to_string() const {
  std::string out = "Rows { rtype: " + rtype_.to_string() + ", buffers: [";
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    if (i) out += ", ";
    out += buffers_[i].to_string();
  }
  out += fmt::format("], max_part_size: {}, metadata: ", max_part_size_);
  out += metadata_ ? "Some(" + metadata_->to_string() + ")" : std::string("None");
  out += " }";
  return out;
}

// Counts the rows once, up front. The iterator borrows rows, which must outlive it and keep its
// parts unchanged while it runs, or remaining would no longer match.
Rows::Iterator::Iterator(const Rows* rows) : rows_(rows), remaining_(rows->len()) {}

std::optional<RowRef> Rows::Iterator::next() {
  const auto& parts = rows_->buffers_;
  while (part_ < parts.size()) {
    const RowsBuffer& p = parts[part_];
    if (row_ < p.num_rows()) {
      --remaining_;
      return RowRef{p.row(row_++), &rows_->rtype_};
    }
    ++part_;
    row_ = 0;
  }
  return std::nullopt;
}

}  // namespace kvex
