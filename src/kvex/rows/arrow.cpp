/*
 * Converts rows to Arrow's C data structures and packs Arrow data back into table rows. Going out,
 * each column is planned, its buffers are filled from the row segments, and the buffers move into
 * heap owners that the Arrow release callbacks free; the stream export repeats this for one slice
 * of rows at a time. Coming in, ArrowBatches takes over a schema and its arrays, and pack_arrow
 * checks them, plans a source for each table column and packs batch after batch into one buffer.
 * Schema and batch exports must be given the same column selection to agree.
 */
#include "kvex/rows/arrow.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "kvex/error/utf8.hpp"
#include "kvex/rows/columns.hpp"
#include "kvex/rows/pack.hpp"
#include "kvex/util/text.hpp"

namespace kvex {

namespace {

// ---- Ownership of what we hand out ------------------------------------------------

// Everything one exported array points at. Children are kept here, each with
// its own release callback, so a consumer may move one out and release it
// on its own.
struct ArrayOwner {
  // Owns the memory; `pointers` holds addresses into these buffers, so they must not be resized
  // once make_array has run.
  std::vector<ByteBuf> buffers;
  std::vector<const void*> pointers;
  std::vector<ArrowArray> children;
  // Addresses of the elements of `children`, which must therefore not grow or be reallocated
  // afterwards.
  std::vector<ArrowArray*> child_pointers;
};

// Releases what an exported array or schema owns, its children first
// (those a consumer has not moved out).
template <class Owner, class T>
void release_owned(T* x) {
  // A null release marks a child that was moved out or already released, so it is skipped. The
  // child structs sit inside the owner, so they have to be released before it is deleted. Clearing
  // `release` at the end marks this struct as released, as Arrow requires.
  auto* owner = static_cast<Owner*>(x->private_data);
  for (auto& c : owner->children)
    if (c.release != nullptr) c.release(&c);
  delete owner;
  x->release = nullptr;
}

// `buffers[0]` is the validity bitmap, left out (a null pointer) when nothing
// is null; every other buffer is present.
void make_array(ArrowArray* out, std::int64_t length, std::int64_t null_count, std::vector<ByteBuf> buffers,
                std::vector<ArrowArray> children = {}) {
  auto* owner = new ArrayOwner;
  owner->buffers = std::move(buffers);
  // An integer column without nulls ends up with the pointers {null, values}. The buffer count
  // stays 2, since Arrow counts an absent bitmap too.
  for (std::size_t i = 0; i < owner->buffers.size(); ++i)
    owner->pointers.push_back(i == 0 && null_count == 0 ? nullptr : owner->buffers[i].data());
  owner->children = std::move(children);
  // The addresses are taken only after the children have moved to their final place.
  for (auto& c : owner->children) owner->child_pointers.push_back(&c);
  *out = ArrowArray{length,
                    null_count,
                    0,
                    static_cast<std::int64_t>(owner->pointers.size()),
                    static_cast<std::int64_t>(owner->children.size()),
                    owner->pointers.data(),
                    owner->child_pointers.empty() ? nullptr : owner->child_pointers.data(),
                    nullptr,
                    &release_owned<ArrayOwner, ArrowArray>,
                    owner};
}

// Keeps the strings and children that an exported ArrowSchema points at until its release callback
// runs.
struct SchemaOwner {
  std::string format, name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
};

void make_schema(ArrowSchema* out, std::string format, std::string name, bool nullable,
                 std::vector<ArrowSchema> children = {}) {
  // The strings move into the heap owner before c_str() is taken. A short string may store its
  // text inside the object, so a pointer taken before the move could dangle.
  auto* owner = new SchemaOwner{std::move(format), std::move(name), std::move(children), {}};
  for (auto& c : owner->children) owner->child_pointers.push_back(&c);
  *out = ArrowSchema{owner->format.c_str(),
                     owner->name.c_str(),
                     nullptr,
                     nullable ? ARROW_FLAG_NULLABLE : 0,
                     static_cast<std::int64_t>(owner->children.size()),
                     owner->child_pointers.empty() ? nullptr : owner->child_pointers.data(),
                     nullptr,
                     &release_owned<SchemaOwner, ArrowSchema>,
                     owner};
}

// ---- Column types -------------------------------------------------------------------

bool is_epoch(const ScalarType& s) { return s.kind() == ScalarKind::Timestamp && !s.is_float(); }

// The Arrow format of one element of a column of physical kind `k`.
std::string element_format(PhysKind k, unsigned width, const ScalarType& scalar) {
  // Tested before the physical kind, which would otherwise describe a timestamp stored as an
  // integer as a plain number. Float timestamps fall through to the float formats.
  if (is_epoch(scalar)) return "tss:UTC";
  switch (k) {
    case PhysKind::Int:
    // A pair yields the format of one of its halves, so an IPair of width 16 gives "s";
    // export_arrow_schema wraps it in a list of two.
    case PhysKind::IPair: return width == 8 ? "c" : width == 16 ? "s" : width == 32 ? "i" : "l";
    case PhysKind::Uint:
    case PhysKind::UPair: return width == 8 ? "C" : width == 16 ? "S" : width == 32 ? "I" : "L";
    case PhysKind::Float:
    case PhysKind::FPair: return width == 32 ? "f" : "g";
    default: return "b";
  }
}

// Allocates at least 8 bytes, so there is a real buffer even for no rows. Zeroing also clears the
// spare bits past the last row: 10 rows need 2 bytes, of which 6 bits are unused.
ByteBuf zeroed(std::size_t n) {
  ByteBuf b;
  b.resize(std::max<std::size_t>(n, 8));
  std::memset(b.data(), 0, b.size());
  return b;
}

// `row` counts from the start of the exported Rows, not of the batch, so a message from a later
// batch still points at the right row.
struct ExportRowError {
  std::string column;
  std::size_t row;
  std::string why;
  std::string message() const { return fmt::format("column {}: {} (row {})", quoted(shown(column)), why, row); }
};

// A variable-length column's offsets and bytes, row by row.
Result<void> fill_varlen(const RowType& rt, ColumnOut& c, const std::vector<Segment>& segs, std::size_t count,
                         std::size_t first) {
  // Works in two passes: the first records offsets and spans and sums the sizes, the second copies
  // into a buffer of exactly that size. The segments must come in output order without gaps,
  // because the offsets are a running total. The values "ab", null, "cde" give offsets 0, 2, 2, 5.
  // The validity bits and the null count are not written here.
  const ColumnPlan& p = c.plan;
  // One more offset than rows, each 64 bits wide as the large formats "U" and "Z" require.
  c.offsets = uninitialised_buffer((count + 1) * 8);
  auto* offs = reinterpret_cast<std::int64_t*>(c.offsets.data());
  std::size_t total = 0;
  std::vector<std::span<const std::uint8_t>> values(count);
  for (const auto& s : segs) {
    for (std::size_t k = 0; k < s.count; ++k) {
      const auto row = s.part->row(s.first + k);
      offs[s.out + k] = static_cast<std::int64_t>(total);
      // A null row has its offset already, and its span stays empty, so it takes no bytes in the
      // values.
      if (p.nullable && rt.is_null(row, p.index)) continue;
      auto v = rt.value_bytes(row, p.index);
      // The reported row adds the batch's start, the segment's place in the batch and the place in
      // the segment: 1000 + 200 + 5 is row 1205.
      if (!v) return fail(ExportRowError{rt.column(p.index).name, first + s.out + k, "malformed row"});
      // Arrow strings must be valid UTF-8, so a bad value fails the batch instead of being handed
      // to the consumer.
      if (p.utf8)
        if (auto bad = check_utf8(*v))
          return fail(ExportRowError{rt.column(p.index).name, first + s.out + k, bad->message()});
      // The span points into the source rows, which must stay unchanged until the copy below.
      values[s.out + k] = *v;
      total += v->size();
    }
  }
  offs[count] = static_cast<std::int64_t>(total);
  c.values = uninitialised_buffer(total);
  for (std::size_t r = 0; r < count; ++r)
    if (!values[r].empty()) std::memcpy(c.values.data() + offs[r], values[r].data(), values[r].size());
  return {};
}

}  // namespace

namespace {
// The columns an export makes: `only`, or every one.
std::vector<std::size_t> columns_made(const RowType& rt, std::optional<std::span<const std::size_t>> only) {
  // The order of `only` is kept, and repeated indexes give repeated columns. An empty list selects
  // no columns, whereas an absent one selects the whole row type. The indexes are not
  // range-checked here.
  std::vector<std::size_t> out;
  if (only) {
    out.assign(only->begin(), only->end());
  } else {
    for (std::size_t i = 0; i < rt.num_columns(); ++i) out.push_back(i);
  }
  return out;
}
}  // namespace

void export_arrow_schema(const RowType& rt, ArrowSchema* out, std::optional<std::span<const std::size_t>> only) {
  const auto made = columns_made(rt, only);
  std::vector<ArrowSchema> fields(made.size());
  for (std::size_t f = 0; f < made.size(); ++f) {
    const std::size_t i = made[f];
    const Column& c = rt.column(i);
    // The same plan_column call as in export_arrow_batch, so that the declared formats describe
    // the buffers built there.
    const ColumnPlan p = plan_column(rt, i, ColumnsFor::Arrow);
    const ScalarType& scalar = c.logical_type.scalar_type();
    switch (p.kind) {
      // "U" and "Z" are Arrow's large string and large binary, whose offsets are 64 bits wide like
      // those fill_varlen writes.
      case ColumnPlan::Kind::Varlen: make_schema(&fields[f], p.utf8 ? "U" : "Z", c.name, c.nullable); break;
      case ColumnPlan::Kind::Bits:
      case ColumnPlan::Kind::Bytes: make_schema(&fields[f], "b", c.name, c.nullable); break;
      case ColumnPlan::Kind::Fixed: {
        std::string elem = element_format(c.phys.kind, c.phys.width, scalar);
        if (p.elements == 1) {
          make_schema(&fields[f], std::move(elem), c.name, c.nullable);
        } else {
          // A pair becomes a fixed-size list of two non-nullable items. Nulls belong to the pair
          // as a whole, so the nullable flag goes on the list.
          std::vector<ArrowSchema> item(1);
          make_schema(&item[0], std::move(elem), "item", false);
          make_schema(&fields[f], "+w:2", c.name, c.nullable, std::move(item));
        }
        break;
      }
    }
  }
  // A record batch is described as a struct whose children are the columns, the same form
  // pack_arrow demands on the way in.
  make_schema(out, "+s", "", false, std::move(fields));
}

Result<void> export_arrow_batch(const Rows& rows, std::size_t first, std::size_t count, ArrowArray* out,
                                std::optional<std::span<const std::size_t>> only) {
  const RowType& rt = rows.rtype();
  const std::size_t len = rows.len();
  // `first` is clamped before the subtraction, so `len - first` cannot wrap around. With 100 rows,
  // a first of 90 and a count of 50 give 10 rows; a first past the end gives an empty batch.
  first = std::min(first, len);
  count = std::min(count, len - first);
  const auto segs = segments_of(rows, first, count);

  // Held by pointer because a column's null count is atomic, which a vector could not move when it
  // grows.
  std::vector<std::unique_ptr<ColumnOut>> cols;
  for (const std::size_t i : columns_made(rt, only)) {
    auto c = std::make_unique<ColumnOut>();
    c->plan = plan_column(rt, i, ColumnsFor::Arrow);
    // A column that is not nullable keeps an empty validity buffer, and make_array turns it into a
    // null pointer as its null count is 0.
    if (c->plan.nullable) c->validity = zeroed((count + 7) / 8);
    if (c->plan.kind == ColumnPlan::Kind::Fixed)
      c->values = uninitialised_buffer(count * c->plan.out_bytes * c->plan.elements);
    // One bit a row, rounded up to whole bytes.
    if (c->plan.kind == ColumnPlan::Kind::Bits) c->values = zeroed((count + 7) / 8);
    cols.push_back(std::move(c));
  }
  transpose_fixed(segs, count, rt.row_size(), cols);
  // Variable-length columns are filled before the first ArrowArray is made. An ArrowArray has no
  // destructor, so a failure after that point would leak what it owns; here the columns free
  // themselves and `out` is still untouched.
  for (auto& c : cols) {
    if (c->plan.kind != ColumnPlan::Kind::Varlen) continue;
    auto filled = fill_varlen(rt, *c, segs, count, first);
    if (!filled) return filled;
  }

  std::vector<ArrowArray> children(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    ColumnOut& c = *cols[i];
    const auto n = static_cast<std::int64_t>(count);
    // Read only after the columns are filled, when the count is final.
    const std::int64_t nulls = c.nulls.load();
    std::vector<ByteBuf> buffers;
    buffers.push_back(std::move(c.validity));
    if (c.plan.kind == ColumnPlan::Kind::Varlen) {
      buffers.push_back(std::move(c.offsets));
      buffers.push_back(std::move(c.values));
      make_array(&children[i], n, nulls, std::move(buffers));
    } else if (c.plan.elements == 2) {
      // The list itself has just a validity buffer, and its values sit in a child twice as long: 3
      // pairs make a child of 6 elements.
      std::vector<ArrowArray> item(1);
      std::vector<ByteBuf> item_buffers;
      item_buffers.emplace_back();
      item_buffers.push_back(std::move(c.values));
      make_array(&item[0], 2 * n, 0, std::move(item_buffers));
      make_array(&children[i], n, nulls, std::move(buffers), std::move(item));
    } else {
      buffers.push_back(std::move(c.values));
      make_array(&children[i], n, nulls, std::move(buffers));
    }
  }
  // The outer struct has no null rows, so its single buffer, the bitmap, is passed as a null
  // pointer.
  std::vector<ByteBuf> none;
  none.emplace_back();
  make_array(out, static_cast<std::int64_t>(count), 0, std::move(none), std::move(children));
  return {};
}

// ---- The stream ------------------------------------------------------------------------

namespace {

struct StreamState {
  // Shared, so the rows stay alive as long as the stream does, whatever the caller does with its
  // own pointer.
  std::shared_ptr<const Rows> rows;
  std::size_t max_rows;
  // The first row not yet handed out; it moves only after a batch was made.
  std::size_t next = 0;
  std::string error;
};

int stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* st = static_cast<StreamState*>(s->private_data);
  // Exports the whole row type, matching stream_next, which passes no column selection either.
  export_arrow_schema(st->rows->rtype(), out);
  return 0;
}

int stream_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* st = static_cast<StreamState*>(s->private_data);
  const std::size_t len = st->rows->len();
  if (st->next >= len) {
    std::memset(out, 0, sizeof *out);  // the end: a released array
    return 0;
  }
  // With 250 rows and a max_rows of 100 the batches hold 100, 100 and 50 rows, and the fourth call
  // reports the end.
  const std::size_t count = std::min(st->max_rows, len - st->next);
  auto made = export_arrow_batch(*st->rows, st->next, count, out);
  if (!made) {
    // The text is kept for stream_error. `next` stays where it was, so another call tries the same
    // rows again.
    st->error = made.error().to_string();
    return EINVAL;
  }
  st->next += count;
  return 0;
}

const char* stream_error(ArrowArrayStream* s) {
  auto* st = static_cast<StreamState*>(s->private_data);
  // The pointer belongs to the stream state and is valid no longer than that; before a failure it
  // is null.
  return st->error.empty() ? nullptr : st->error.c_str();
}

void stream_release(ArrowArrayStream* s) {
  // Batches already handed out own copies of their data, so they remain usable after the stream is
  // released.
  delete static_cast<StreamState*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

void export_arrow_stream(std::shared_ptr<const Rows> rows, std::size_t max_rows, ArrowArrayStream* out) {
  // At least one row a batch: with 0, stream_next would return empty batches without ever reaching
  // the end.
  auto* st = new StreamState{std::move(rows), std::max<std::size_t>(max_rows, 1)};
  *out = ArrowArrayStream{&stream_schema, &stream_next, &stream_error, &stream_release, st};
}

// ---- Arrow data in -----------------------------------------------------------------------

ArrowBatches::ArrowBatches(ArrowBatches&&) noexcept = default;
// Destroying first releases the Arrow data held so far; the object is then rebuilt by the move
// constructor. That constructor is noexcept, so the object cannot be left destroyed, and the
// self-check keeps it from being built out of its own remains.
ArrowBatches& ArrowBatches::operator=(ArrowBatches&& o) noexcept {
  if (this != &o) {
    this->~ArrowBatches();
    new (this) ArrowBatches(std::move(o));
  }
  return *this;
}

// The smart pointers free just the structs; what these point at goes through the release
// callbacks. A moved-from object has no batches and a null schema, so nothing is released twice.
ArrowBatches::~ArrowBatches() {
  for (auto& b : batches_)
    if (b && b->release != nullptr) b->release(b.get());
  if (schema_ && schema_->release != nullptr) schema_->release(schema_.get());
}

// Moves by Arrow's own rule: copy the struct, then null the source's `release`, so that a single
// holder remains. The caller must not release or read its structs afterwards.
ArrowBatches ArrowBatches::take(ArrowSchema* schema, ArrowArray* array) {
  ArrowBatches out;
  out.schema_ = std::make_unique<ArrowSchema>(*schema);
  schema->release = nullptr;
  out.batches_.push_back(std::make_unique<ArrowArray>(*array));
  array->release = nullptr;
  return out;
}

namespace {

struct ArrowStreamError {
  std::string what;
  std::string message() const { return "the Arrow stream failed: " + what; }
};

// The text belongs to the stream, so it is copied before the stream is released. A stream that
// gives none is reported by its code, such as "error 22".
std::string stream_failure(ArrowArrayStream* s, int code) {
  const char* text = s->get_last_error ? s->get_last_error(s) : nullptr;
  return text != nullptr ? std::string(text) : fmt::format("error {}", code);
}

}  // namespace

Result<ArrowBatches> ArrowBatches::read_stream(ArrowArrayStream* stream) {
  // Releases the stream on each way out, errors included; a returned error is built before this
  // runs, so the stream can still be asked for its text.
  struct Release {
    ArrowArrayStream* s;
    ~Release() {
      if (s->release != nullptr) s->release(s);
    }
  } release{stream};
  ArrowBatches out;
  out.schema_ = std::make_unique<ArrowSchema>();
  // With a null `release` the destructor passes over the schema if get_schema fails without
  // filling it.
  out.schema_->release = nullptr;
  if (int rc = stream->get_schema(stream, out.schema_.get()); rc != 0)
    return fail(ArrowStreamError{stream_failure(stream, rc)});
  for (;;) {
    auto batch = std::make_unique<ArrowArray>();
    batch->release = nullptr;
    if (int rc = stream->get_next(stream, batch.get()); rc != 0)
      return fail(ArrowStreamError{stream_failure(stream, rc)});
    // Success with a released array is how Arrow marks the end of a stream; an empty batch that is
    // not released is kept like the others.
    if (batch->release == nullptr) break;
    out.batches_.push_back(std::move(batch));
  }
  return out;
}

namespace {

// One Arrow element type as a packing source.
struct ElementType {
  SourceKind kind;
  std::uint8_t bytes;
  // Ticks in one second for timestamps and durations; it stays 1 for plain numbers.
  std::int64_t per_second = 1;
  bool time = false;      // a timestamp
  bool duration = false;  // a duration
};

std::optional<ElementType> element_type(std::string_view f) {
  if (f.size() == 1) {
    switch (f[0]) {
      case 'c': return ElementType{SourceKind::Int, 1};
      case 'C': return ElementType{SourceKind::Uint, 1};
      case 's': return ElementType{SourceKind::Int, 2};
      case 'S': return ElementType{SourceKind::Uint, 2};
      case 'i': return ElementType{SourceKind::Int, 4};
      case 'I': return ElementType{SourceKind::Uint, 4};
      case 'l': return ElementType{SourceKind::Int, 8};
      case 'L': return ElementType{SourceKind::Uint, 8};
      case 'f': return ElementType{SourceKind::Float, 4};
      case 'g': return ElementType{SourceKind::Float, 8};
      default: return std::nullopt;
    }
  }
  // Timestamps "ts?:zone" and durations "tD?", in seconds, milli-, micro- or nanoseconds.
  if (f.size() >= 3 && f[0] == 't' && (f[1] == 's' || f[1] == 'D')) {
    const bool ts = f[1] == 's';
    // The colon is required, but the zone after it is not examined: "tsu:UTC" and "tsu:" both give
    // 8-byte integers with 1000000 ticks a second.
    if (ts && (f.size() < 4 || f[3] != ':')) return std::nullopt;
    if (!ts && f.size() != 3) return std::nullopt;
    std::int64_t per = 0;
    switch (f[2]) {
      case 's': per = 1; break;
      case 'm': per = 1000; break;
      case 'u': per = 1000000; break;
      case 'n': per = 1000000000; break;
      default: return std::nullopt;
    }
    return ElementType{SourceKind::Int, 8, per, ts, !ts};
  }
  return std::nullopt;
}

// Whether any of bits offset .. offset + n - 1 is clear.
std::optional<std::size_t> first_clear(const std::uint8_t* bits, std::size_t offset, std::size_t n) {
  for (std::size_t r = 0; r < n; ++r) {
    // Arrow bitmaps start at the lowest bit of each byte: with an offset of 10, r = 3 is bit 13,
    // which is bit 5 of byte 1. The result counts from `offset`, not from the start of the bitmap.
    const std::size_t b = offset + r;
    if ((bits[b / 8] >> (b % 8) & 1) == 0) return r;
  }
  return std::nullopt;
}

struct ArrowInputError {
  std::string column;  // empty when the data as a whole is at fault
  std::string why;
  std::string message() const {
    return column.empty() ? why : fmt::format("column {}: {}", quoted(shown(column)), why);
  }
};

// How one table column is read from each batch.
struct FieldPlan {
  std::size_t field;  // the schema's child
  ElementType type;
  bool pair;
};

// Decides from the schema alone how a column will be read, so unsuitable data fails before a batch
// is looked at. Whether a pair fits the column is not decided here; `pair` is just carried along.
Result<FieldPlan> plan_field(const Column& c, const ArrowSchema& f, std::size_t index) {
  const std::string_view format = f.format != nullptr ? f.format : "";
  const std::string type = c.logical_type.to_string();
  if (f.dictionary != nullptr) return fail(ArrowInputError{c.name, "dictionary-encoded data cannot be inserted"});
  bool pair = false;
  std::string_view elem = format;
  if (format.starts_with("+w:")) {
    // The child count is tested before the child is touched. Lists of another size, such as
    // "+w:3", are refused.
    if (format != "+w:2" || f.n_children != 1 || f.children[0]->dictionary != nullptr)
      return fail(ArrowInputError{c.name, fmt::format("Arrow data of type {} cannot be inserted", quoted(format))});
    pair = true;
    elem = f.children[0]->format != nullptr ? f.children[0]->format : "";
  }
  auto et = element_type(elem);
  if (!et)
    return fail(ArrowInputError{c.name, fmt::format("Arrow data of type {} cannot be inserted", quoted(format))});
  const auto cat = c.logical_type.category();
  const ScalarType& scalar = c.logical_type.scalar_type();
  // Ranges of timestamps count as well, since their halves arrive as timestamps; durations are
  // taken by scalar periods only. Plain numbers pass both tests below.
  const bool time_column =
      (cat == TypeCategory::Scalar || cat == TypeCategory::Range) && scalar.kind() == ScalarKind::Timestamp;
  const bool period_column = cat == TypeCategory::Scalar && scalar.kind() == ScalarKind::TimePeriod;
  if (et->time && !time_column)
    return fail(ArrowInputError{c.name, fmt::format("a {} column takes no timestamps", type)});
  if (et->duration && !period_column)
    return fail(ArrowInputError{c.name, fmt::format("a {} column takes no durations", type)});
  return FieldPlan{index, *et, pair};
}

}  // namespace

Result<ByteBuf> pack_arrow(const RowType& rt, const ArrowBatches& data, const PackRules& rules) {
  const ArrowSchema& schema = data.schema();
  const std::string_view top = schema.format != nullptr ? schema.format : "";
  if (top != "+s")
    return fail(ArrowInputError{"", fmt::format("Arrow data of type {} cannot be inserted; give a table or record "
                                                "batch (a struct of columns)",
                                                quoted(top))});
  // Views into the schema's own strings, with a missing name read as empty.
  std::vector<std::string_view> names;
  for (std::int64_t j = 0; j < schema.n_children; ++j) {
    const char* name = schema.children[j]->name;
    names.emplace_back(name != nullptr ? name : "");
  }
  auto matched = match_columns(rt, names);
  if (!matched) return forward_error(std::move(matched));
  std::vector<FieldPlan> plans;
  for (std::size_t i = 0; i < rt.num_columns(); ++i) {
    // `matched` gives for each table column the index of its field, so the plans follow the
    // table's order even when the Arrow fields are ordered differently.
    const std::size_t field = (*matched)[i];
    auto plan = plan_field(rt.column(i), *schema.children[field], field);
    if (!plan) return forward_error(std::move(plan));
    plans.push_back(*plan);
  }

  std::size_t total = 0;
  for (const auto& b : data.batches()) {
    // The child count must equal the schema's, because the plans index a batch's children by
    // schema field.
    if (b->length < 0 || b->offset < 0 || b->n_children != schema.n_children)
      return fail(ArrowInputError{"", "an Arrow batch does not match its schema"});
    if (b->null_count > 0) return fail(ArrowInputError{"", "an Arrow batch with null rows cannot be inserted"});
    total += static_cast<std::size_t>(b->length);
  }
  const std::size_t size = rt.row_size();
  // Dividing the limit tests the product without overflowing it; a row size of 0 is left out, as
  // it would divide by zero.
  if (size != 0 && total > std::numeric_limits<std::size_t>::max() / size)
    return fail(ArrowInputError{"", fmt::format("{} rows cannot be held in memory", total)});
  ByteBuf out;
  out.resize(total * size);
  // Zeroed up front, so bytes that packing does not write have a fixed value.
  if (!out.empty()) std::memset(out.data(), 0, out.size());

  // Rows packed from earlier batches: it places the next batch in `out` and turns row numbers
  // within a batch into overall ones.
  std::size_t done = 0;
  for (const auto& b : data.batches()) {
    const auto n = static_cast<std::size_t>(b->length);
    const auto top_offset = static_cast<std::size_t>(b->offset);
    std::vector<ColumnSource> sources;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const FieldPlan& p = plans[i];
      const Column& c = rt.column(i);
      const ArrowArray& a = *b->children[p.field];
      ColumnSource s;
      s.column = i;
      s.kind = p.type.kind;
      s.bytes = p.type.bytes;
      s.per_second = p.type.per_second;
      // A struct's offset applies to its children on top of their own: a batch offset of 5 and a
      // child offset of 2 start the column at element 7.
      const std::size_t at = top_offset + static_cast<std::size_t>(a.offset);
      // Whether `arr` has the buffers and children of its type and holds
      // `need` elements (logical ones, before its own offset is added).
      const auto enough = [&](const ArrowArray& arr, std::int64_t buffers, std::int64_t children, std::size_t need) {
        return arr.n_buffers == buffers && arr.n_children == children && arr.length >= 0 && arr.offset >= 0 &&
               static_cast<std::size_t>(arr.length) >= need;
      };
      // A pair has a bitmap and one child, a plain column a bitmap and a values buffer. The needed
      // length leaves out the child's own offset, which Arrow does not count in `length`.
      if (!enough(a, p.pair ? 1 : 2, p.pair ? 1 : 0, top_offset + n))
        return fail(ArrowInputError{c.name, "the Arrow array does not match its type"});
      // Compared with 0 and not by sign, because Arrow uses -1 for a null count that was not
      // computed; the bitmap is then consulted.
      if (a.null_count != 0 && a.buffers[0] != nullptr) {
        s.valid = static_cast<const std::uint8_t*>(a.buffers[0]);
        s.valid_bits = true;
        s.valid_bit_offset = at;
      }
      if (!p.pair) {
        s.data = static_cast<const std::uint8_t*>(a.buffers[1]) + at * s.bytes;
        s.stride = s.bytes;
      } else {
        const ArrowArray& item = *a.children[0];
        if (!enough(item, 2, 0, 2 * (at + n)))
          return fail(ArrowInputError{c.name, "the Arrow array does not match its type"});
        // Offsets before the child count pairs, so they double, while the child's own offset
        // counts single elements: with `at` 3 and an item offset of 1, reading starts at element
        // 7.
        const std::size_t first = 2 * at + static_cast<std::size_t>(item.offset);
        if (item.null_count != 0 && item.buffers[0] != nullptr && n > 0) {
          // Two bits belong to each row, so a clear bit at 5 is reported as row 2 of this batch,
          // plus the rows done before.
          if (auto r = first_clear(static_cast<const std::uint8_t*>(item.buffers[0]), first, 2 * n))
            return fail(PackError{c.name, done + *r / 2, "a null inside a pair"});
        }
        s.data = static_cast<const std::uint8_t*>(item.buffers[1]) + first * s.bytes;
        // For 8-byte items a row's pair starts every 16 bytes, with its second half 8 bytes in.
        s.stride = 2 * s.bytes;
        s.second = s.bytes;
      }
      if (n > 0 && s.data == nullptr) return fail(ArrowInputError{c.name, "the Arrow array holds no values"});
      sources.push_back(s);
    }
    // Each batch writes its own slice: with 100 rows done, rows of 24 bytes and 50 more to come,
    // bytes 2400 to 3599. `done` is passed along as the number of its first row.
    auto packed = pack_columns_into(rt, sources, n, std::span(out).subspan(done * size, n * size), done, rules);
    if (!packed) return forward_error(std::move(packed));
    done += n;
  }
  return out;
}

}  // namespace kvex
