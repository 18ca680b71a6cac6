// The container in which sets of rows travel: query results, the joined
// answer of several nodes, the rows a caller inserts.
//
// Rows of one RowType are held in parts. A part's data can be the very buffer
// a response was read into, so results are never copied on their way from the
// socket to the caller; merging moves parts, never bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kvex/error/error_report.hpp"
#include "kvex/types/row_type.hpp"
#include "kvex/util/huge_pages.hpp"

namespace kvex {

// Gives `n` bytes at `p` back: unmapped where `mapped` (a mapping of its
// own, page-aligned), else freed as large buffers are allocated (aligned to
// the huge-page size). The kernel takes about a tenth of a second to take
// back a GiB of 4 KiB pages, as long as a query of it, and the whole of it
// under one lock when a mapping goes at once: a buffer of at least
// kSharedReleaseBytes has its pages dropped first, in a few pieces at once
// on the runtime's idle threads (dropping pages takes that lock only to
// read), so that whoever lets go of a large result waits about half as
// long. Nothing is left for later: when this returns, the memory is gone.
void release_buffer(void* p, std::size_t n, bool mapped) noexcept;
inline constexpr std::size_t kSharedReleaseBytes = std::size_t{128} << 20;

// One allocation that several buffers share, each using its own slice:
// the row blocks of several nodes received side by side, so that together
// they are one run of memory. It goes when the last buffer using it goes.
class RowArena {
 public:
  // Fails with std::bad_alloc.
  explicit RowArena(std::size_t size);
  // Takes over `size` bytes of memory mapped at `map` (page-aligned, from
  // mmap), which it unmaps when it goes: row blocks received into mappings
  // of their own become results without a copy.
  static std::shared_ptr<RowArena> adopt_mapping(std::uint8_t* map, std::size_t size);
  ~RowArena();
  RowArena(const RowArena&) = delete;
  RowArena& operator=(const RowArena&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool holds(const void* p) const {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return b >= data_ && b < data_ + size_;
  }

 private:
  RowArena(std::uint8_t* map, std::size_t size, bool mapped) : data_(map), size_(size), mapped_(mapped) {}
  std::uint8_t* data_;
  std::size_t size_;
  bool mapped_ = false;
};

// A slice of an arena planned for one buffer, taken by its first allocation
// of exactly that size. Copies of the buffer's allocator share it, so it is
// taken at most once.
struct ArenaSlice {
  std::shared_ptr<RowArena> arena;
  std::uint8_t* at = nullptr;
  std::size_t bytes = 0;
  bool taken = false;
};

// An allocator that leaves new elements uninitialised, so a buffer can grow
// to a size and then be filled by a socket read without being zeroed first.
// Large buffers (a big query result, its export) start on a huge-page
// boundary, and ask for huge pages where KVEX_HUGE_PAGES=1 says so.
//
// An allocator can carry a planned slice of a RowArena (see ArenaSlice).
// Giving back memory of the arena frees nothing (the arena goes with its
// last user); any other allocation, growth past the slice included, is an
// ordinary one. A copy of a buffer never shares the arena.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>& o) noexcept : slice(o.slice) {}
  explicit DefaultInitAllocator(std::shared_ptr<ArenaSlice> s) noexcept : slice(std::move(s)) {}

  DefaultInitAllocator select_on_container_copy_construction() const noexcept { return {}; }

  T* allocate(std::size_t n) {
    if (slice && !slice->taken && n * sizeof(T) == slice->bytes) {
      slice->taken = true;
      return reinterpret_cast<T*>(slice->at);
    }
    if (n < kHugePageMinBuffer / sizeof(T)) return std::allocator<T>::allocate(n);
    void* p = ::operator new(n * sizeof(T), std::align_val_t{kHugePageSize});
    advise_huge_pages(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (slice && slice->arena->holds(p)) return;
    if (n < kHugePageMinBuffer / sizeof(T)) return std::allocator<T>::deallocate(p, n);
    release_buffer(p, n * sizeof(T), false);
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  // Equal where either can give back what the other took.
  template <class U>
  friend bool operator==(const DefaultInitAllocator& a, const DefaultInitAllocator<U>& b) noexcept {
    const RowArena* x = a.slice ? a.slice->arena.get() : nullptr;
    const RowArena* y = b.slice ? b.slice->arena.get() : nullptr;
    return x == y;
  }

  std::shared_ptr<ArenaSlice> slice;
};

// Row bytes. `resize` does not clear what it adds; callers that need zeroes
// say so.
using ByteBuf = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// One part: rows back to back, and for variable-length row types the offset
// of every row's first byte.
struct RowsBuffer {
  std::uint64_t row_size = 0;
  ByteBuf row_data;
  std::optional<std::vector<std::uint32_t>> row_offs;

  // Number of rows; a fixed-size part with a row_size of 0 holds none.
  std::size_t num_rows() const;
  // Row k's bytes; k must be below num_rows().
  std::span<const std::uint8_t> row(std::size_t k) const;

  std::string to_string() const;
};

RowsBuffer make_part(std::uint64_t row_size, std::optional<std::vector<std::uint32_t>> offsets, ByteBuf data);

enum class RowsError : std::uint8_t {
  InvalidOffset,
  InvalidOffLen,
  MissingOffsets,
  UnexpectedOffsets,
  UnexpectedSize,
  // Caller errors the checks above do not name.
  NoParts,
  RowTypeMismatch,
};

std::string_view rows_error_text(RowsError e);

// RowsError as an ErrorReport context.
struct RowsErrorContext {
  RowsError error;
  std::string message() const { return std::string(rows_error_text(error)); }
};

// Checks a part against a row type before its rows are used.
std::optional<RowsError> check_part(const RowType& rt, const RowsBuffer& part);
// Checks `len` bytes as one part of rows without offsets, as check_part
// would: whole rows of a type without variable-length columns.
std::optional<RowsError> check_row_bytes(const RowType& rt, std::size_t len);

// Metadata attached to query results ("guid", "exec_time"): a map from text
// keys to integers, floats, texts and nested maps that keeps its entries in
// the order they were first set.
struct MetaValue;
class MetaMap {
 public:
  using Entry = std::pair<std::string, MetaValue>;
  // Out of line: MetaValue, which holds maps, is incomplete here.
  MetaMap();
  ~MetaMap();
  MetaMap(const MetaMap&);
  MetaMap(MetaMap&&) noexcept;
  MetaMap& operator=(const MetaMap&);
  MetaMap& operator=(MetaMap&&) noexcept;
  // Replaces the value of an existing key in place, or appends a new entry.
  void set(std::string key, MetaValue value);
  const MetaValue* find(std::string_view key) const;
  std::size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  std::string to_string() const;
  friend bool operator==(const MetaMap&, const MetaMap&);

 private:
  std::vector<Entry> entries_;
};
struct MetaValue {
  std::variant<std::int64_t, std::uint64_t, double, std::string, MetaMap> value;
  std::string to_string() const;
  friend bool operator==(const MetaValue&, const MetaValue&) = default;
};
// Defined here, where MetaValue is complete.
inline bool operator==(const MetaMap& a, const MetaMap& b) { return a.entries_ == b.entries_; }
inline std::size_t MetaMap::size() const { return entries_.size(); }
inline bool MetaMap::empty() const { return entries_.empty(); }
inline std::vector<MetaMap::Entry>::const_iterator MetaMap::begin() const { return entries_.begin(); }
inline std::vector<MetaMap::Entry>::const_iterator MetaMap::end() const { return entries_.end(); }
struct Metadata {
  MetaMap entries;
  std::string to_string() const;
};

// What one node sent of a result: its rows, the bytes of its answer, what
// the answer said at its end (the server's query identifier and execution
// time, whose units the driver does not interpret), and when its first and
// last byte came, counted from when the request went out.
struct NodeAnswer {
  std::int32_t index = 0;
  std::string address;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::string query_id;
  std::uint64_t exec_time = 0;
  std::chrono::nanoseconds first_byte{0};
  std::chrono::nanoseconds last_byte{0};
};

// The answers of a query's nodes, in one block shared by the copies of its
// result: a query pays one allocation for them.
struct NodeAnswers {
  std::shared_ptr<const NodeAnswer[]> list;
  std::size_t size = 0;
  std::span<const NodeAnswer> view() const {
    return list ? std::span<const NodeAnswer>(list.get(), size) : std::span<const NodeAnswer>();
  }
};

// How an export lays out rows of non-nullable fixed-size columns: packed,
// each row's values back to back with nothing between rows (the padding at
// the end of each row dropped), or as the rows lie in a result, `row_size`
// bytes each.
enum class ExportLayout : std::uint8_t { Packed, Rows };

// One row as handed out by iteration.
struct RowRef {
  std::span<const std::uint8_t> bytes;
  const RowType* rtype;
};

class Rows {
 public:
  static constexpr std::uint64_t kMaxPartSize = 4294967295ull;

  // Checks every part; the first failure is reported.
  static std::expected<Rows, RowsError> from_parts(RowType rt, std::vector<RowsBuffer> parts);
  // One part without offsets holding `data`, checked as above.
  static std::expected<Rows, RowsError> from_bytes(RowType rt, ByteBuf data);
  // An empty set with one empty part, ready for appending.
  static Rows empty(RowType rt);

  const RowType& rtype() const { return rtype_; }
  const std::vector<RowsBuffer>& buffers() const { return buffers_; }
  std::uint64_t max_part_size() const { return max_part_size_; }
  const std::optional<Metadata>& metadata() const { return metadata_; }

  void rename(std::string name);
  void set_metadata(Metadata md) { metadata_ = std::move(md); }
  // The nodes the rows came from, one entry each, for a query's result
  // (none for rows made otherwise).
  std::span<const NodeAnswer> sources() const { return sources_.view(); }
  void set_sources(NodeAnswers s) { sources_ = std::move(s); }

  std::size_t len() const;
  std::size_t num_parts() const { return buffers_.size(); }

  // A zero-filled range of n bytes for a new row at the end; the caller
  // writes the row. The range is valid until the next append.
  std::span<std::uint8_t> append_row(std::size_t n);
  // The same, without clearing the bytes: for decoders that fill the whole
  // range at once from the network.
  std::span<std::uint8_t> append_row_uninit(std::size_t n);

  // Moves the other's parts behind ours; the row types must be equal in every
  // field, name included. On a mismatch nothing changes.
  std::expected<void, RowsError> merge(Rows&& other);

  // All rows as packed bytes: each row's first `unaligned_size` bytes, back
  // to back. Only for row types without nullable and variable-length columns.
  Result<ByteBuf> to_bytes() const;
  // The same export in two steps, for callers that own the destination:
  // its size (or the export's error), then the bytes written into `dst`,
  // which must be exactly that long. Large exports are copied by several of
  // the runtime's threads at once, each making its share of `dst` present a
  // few MiB at a time just before it writes there (one call instead of a
  // page fault per 4 KiB of fresh memory).
  //
  // `layout` says how the rows lie in the export: packed (what to_bytes
  // gives), or as they lie here (`row_size` bytes a row, the padding at the
  // end of each row included), which needs no realigning: every column at
  // its offset in the row type, for readers that take a row stride.
  Result<std::size_t> export_size(ExportLayout layout = ExportLayout::Packed) const;
  void export_into(std::span<std::uint8_t> dst, ExportLayout layout = ExportLayout::Packed) const;
  // The export where it already lies: when the parts that hold rows sit back
  // to back in memory (one part, or the slices of one arena) and the layout
  // keeps the rows as they are (the row layout, or packed rows that carry no
  // padding), the export's bytes are that memory, valid as long as these
  // rows. Nothing where the export needs a copy, fails, or is empty. Logs
  // what export_into logs, so that either way reads the same.
  std::optional<std::span<const std::uint8_t>> exported_in_place(ExportLayout layout = ExportLayout::Packed) const;

  std::string to_string() const;

  class Iterator {
   public:
    // The next row, or nothing at the end.
    std::optional<RowRef> next();
    // Rows still to come.
    std::size_t remaining() const { return remaining_; }

   private:
    friend class Rows;
    explicit Iterator(const Rows* rows);
    const Rows* rows_;
    std::size_t part_ = 0;
    std::size_t row_ = 0;
    std::size_t remaining_;
  };
  Iterator iter() const { return Iterator(this); }

  // For tests and the C face: direct access to the parts.
  std::vector<RowsBuffer>& mutable_buffers() { return buffers_; }

 private:
  Rows(RowType rt, std::vector<RowsBuffer> parts) : rtype_(std::move(rt)), buffers_(std::move(parts)) {}

  RowType rtype_;
  std::vector<RowsBuffer> buffers_;
  std::uint64_t max_part_size_ = kMaxPartSize;
  std::optional<Metadata> metadata_;
  NodeAnswers sources_;

  friend class RowsTestAccess;
};

}  // namespace kvex
