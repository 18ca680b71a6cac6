// The strict reader of schema documents, driven by nlohmann/json's SAX
// events: the library does the lexing (numbers, escapes, UTF-8 checks,
// nesting without recursion), this handler checks the document's shape as
// the events arrive and fills the records.
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvex/schema/compat.hpp"
#include "kvex/schema/schema_error.hpp"
#include "kvex/util/text.hpp"

namespace kvex {

namespace {

using json = nlohmann::json;

// What the next value must be.
enum class Want : std::uint8_t {
  Str,
  Bool,
  U32,
  OptU32,
  OptBool,
  SchemaRec,
  LayoutRec,
  Columns,     // a list of column records
  ColumnItem,  // one column record of that list
  Weights,     // a list of numbers
  Weight,
  SortOrder,  // null or a list of u64
  SortIndex,
  Skip,  // an unknown member's value, whatever it is
};

// Fills the "expected ..." part of a fault's text. Columns and Weights share one wording, because
// at that point only the opening bracket is missing.
std::string_view expected_text(Want w) {
  switch (w) {
    case Want::Str: return "a string";
    case Want::Bool: return "a boolean";
    case Want::OptBool: return "a boolean or null";
    case Want::U32: return "u32";
    case Want::OptU32: return "u32 or null";
    case Want::SchemaRec: return "struct CompatSchema";
    case Want::LayoutRec: return "struct CompatLayout";
    case Want::ColumnItem: return "struct CompatColumn";
    case Want::Columns:
    case Want::Weights: return "a sequence";
    case Want::SortOrder: return "a sequence or null";
    case Want::Weight: return "f64";
    case Want::SortIndex: return "u64";
    case Want::Skip: break;
  }
  return "a value";
}

// Tells which record a value belongs to. Together with a field index it decides where the value is
// stored.
enum class Rec : std::uint8_t { Schema, Column, Layout };

// One member of a record. Its position in the table counts as much as its key: it is the member's
// bit in Ctx::seen, the place of its value when the record is given as an array, and the index by
// which the store functions pick the target.
struct Field {
  std::string_view key;
  Want want;
  bool required;
};

// store_string relies on this order: index 0 goes to dbs, and the record's other string to name.
constexpr std::array<Field, 4> kSchemaFields{{
    {"dbs", Want::Str, true},
    {"name", Want::Str, true},
    {"cols", Want::Columns, true},
    {"options", Want::LayoutRec, true},
}};
// As above, index 0 is the name and the other string is the type.
constexpr std::array<Field, 3> kColumnFields{{
    {"name", Want::Str, true},
    {"type", Want::Str, true},
    {"nullable", Want::Bool, true},
}};
// store_u32 has these positions built in: 2 to 10 are the required numbers, 12 and 13 the optional
// ones. Inserting or moving an entry means changing it too. The highest index, 14, fits the 32
// bits of Ctx::seen.
constexpr std::array<Field, 15> kLayoutFields{{
    {"cubef", Want::Str, true},
    {"weights", Want::Weights, true},
    {"bucket_size", Want::U32, true},
    {"intree_size", Want::U32, true},
    {"page_height", Want::U32, true},
    {"ix_stripe_sz", Want::U32, true},
    {"if_stripe_sz", Want::U32, true},
    {"pgx_stripe_sz", Want::U32, true},
    {"pgf_stripe_sz", Want::U32, true},
    {"bx_stripe_sz", Want::U32, true},
    {"bf_stripe_sz", Want::U32, true},
    {"bucket_sort_order", Want::SortOrder, false},
    {"sf_stripe_sz", Want::OptU32, false},
    {"sx_stripe_sz", Want::OptU32, false},
    {"soft_delete", Want::OptBool, false},
}};

std::span<const Field> fields_of(Rec r) {
  switch (r) {
    case Rec::Schema: return kSchemaFields;
    case Rec::Column: return kColumnFields;
    case Rec::Layout: return kLayoutFields;
  }
  return {};
}

std::string_view record_name(Rec r) {
  switch (r) {
    case Rec::Schema: return "CompatSchema";
    case Rec::Column: return "CompatColumn";
    case Rec::Layout: return "CompatLayout";
  }
  return "?";
}

// A forward pass over the text that records how far the lexer has read, so
// that the handler can say where a fault is.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** reached) : p_(p), reached_(reached) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *reached_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  // Points to one place shared by all copies. The library takes its iterators by value, and the
  // handler must still see how far they have come.
  const char** reached_;
};

// Turns the library's events into doc_. stack_ holds one context for each open record, list or
// skipped value. A value event asks take_slot what is wanted at this point, compares that with
// what came, and stores it or fails. Returning false stops the parse, and error_ has been set by
// then.
class Handler {
 public:
  explicit Handler(std::string_view text) : text_(text), reached_(text.data()) {}

  // The address lies inside this object, so the handler must not move while the iterators are in
  // use.
  const char** reached() { return &reached_; }
  CompatSchema& result() { return doc_; }
  const std::optional<CompatJsonError>& error() const { return error_; }

  // Records a fault at byte `offset`, with the line and column it falls on.
  bool fail_at(std::size_t offset, std::string what, bool with_position = true) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    offset = std::min(offset, text_.size());
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const std::size_t column = offset - line_start;
    if (with_position) what += fmt::format(" at line {} column {}", line, column);
    // The position is kept in the record even when the text leaves it out.
    error_ = CompatJsonError{std::move(what), line, column};
    return false;
  }

  // SAX events.
  bool null() {
    const auto slot = take_slot();
    if (!slot) return false;
    const Slot s = *slot;
    switch (s.want) {
      case Want::Skip: return true;
      case Want::OptU32:
      case Want::OptBool:
      case Want::SortOrder: return true;  // null stands for an absent member
      default: return invalid_type("null", s.want);
    }
  }

  bool boolean(bool v) {
    const auto slot = take_slot();
    if (!slot) return false;
    const Slot s = *slot;
    if (s.want == Want::Skip) return true;
    if (s.want != Want::Bool && s.want != Want::OptBool)
      return invalid_type(fmt::format("boolean `{}`", v ? "true" : "false"), s.want);
    // Only two members take a boolean: a column's nullable and the layout's soft_delete. So the
    // record alone settles the target, and the column meant is the last one opened.
    if (s.rec == Rec::Column) {
      doc_.cols.back().nullable = v;
    } else {
      doc_.options.soft_delete = v;
    }
    return true;
  }

  bool number_unsigned(std::uint64_t v) {
    const auto slot = take_slot();
    if (!slot) return false;
    const Slot s = *slot;
    switch (s.want) {
      case Want::Skip: return true;
      case Want::Weight: doc_.options.weights.push_back(static_cast<double>(v)); return true;
      case Want::SortIndex: doc_.options.bucket_sort_order->push_back(v); return true;
      case Want::U32:
      case Want::OptU32:
        // 4294967295 is the largest value that passes; 4294967296 is refused here, before the cast
        // could wrap it to 0.
        if (v > std::numeric_limits<std::uint32_t>::max())
          return fail_number(fmt::format("invalid value: integer `{}`, expected u32", v));
        store_u32(s.field, static_cast<std::uint32_t>(v));
        return true;
      default: return invalid_type(fmt::format("integer `{}`", v), s.want, true);
    }
  }

  // The lexer sends only negative integers (and "-0") this way.
  bool number_integer(std::int64_t v) {
    if (v >= 0) return number_unsigned(static_cast<std::uint64_t>(v));
    const auto slot = take_slot();
    if (!slot) return false;
    const Slot s = *slot;
    switch (s.want) {
      case Want::Skip: return true;
      case Want::Weight: doc_.options.weights.push_back(static_cast<double>(v)); return true;
      case Want::U32:
      case Want::OptU32:
      case Want::SortIndex:
        // A negative number is of the right type but out of range, hence "invalid value" where the
        // default case says "invalid type".
        return fail_number(fmt::format("invalid value: integer `{}`, expected {}", v, expected_text(s.want)));
      default: return invalid_type(fmt::format("integer `{}`", v), s.want, true);
    }
  }

  // Integers beyond 64 bits arrive here as well: 18446744073709551616 is accepted as a weight, but
  // refused as a sort index. The token is quoted in the fault as it was written, not as the double
  // would print.
  bool number_float(double v, const std::string& token) {
    const auto slot = take_slot();
    if (!slot) return false;
    const Slot s = *slot;
    if (s.want == Want::Skip) return true;
    if (s.want == Want::Weight) {
      doc_.options.weights.push_back(v);
      return true;
    }
    return invalid_type(fmt::format("floating point `{}`", token), s.want, true);
  }

  bool string(std::string& v) {
    const auto slot = take_slot();
    if (!slot) return false;
    const Slot s = *slot;
    if (s.want == Want::Skip) return true;
    if (s.want != Want::Str) return invalid_type(fmt::format("string {}", kvex::quoted(v, kMaxQuotedInput)), s.want);
    store_string(s.rec, s.field, std::move(v));
    return true;
  }

  // JSON text has no binary values; the library's SAX interface demands the method all the same.
  bool binary(json::binary_t&) { return fail_here("invalid type: binary data"); }

  bool start_object(std::size_t) {
    // Inside a skipped value only the depth matters, so no slot is taken and nothing is pushed.
    if (skipping()) return true;
    const auto slot = take_slot();
    if (!slot) return false;
    const Slot s = *slot;
    switch (s.want) {
      case Want::Skip: stack_.push_back({Ctx::Kind::Skip}); return true;
      case Want::SchemaRec: return open_record(Ctx::Kind::Object, Rec::Schema);
      case Want::LayoutRec: return open_record(Ctx::Kind::Object, Rec::Layout);
      case Want::ColumnItem: return open_record(Ctx::Kind::Object, Rec::Column);
      default: return invalid_type("map", s.want);
    }
  }

  // Sets the field that the next value event will read through take_slot. Only records given as
  // objects and skipped values can be on top here, since arrays have no keys.
  bool key(std::string& k) {
    Ctx& top = stack_.back();
    if (top.kind == Ctx::Kind::Skip) return true;
    const auto fields = fields_of(top.rec);
    // Stays -1 if no name matches, which makes take_slot skip the value. Unknown members are not
    // tracked, so repeating one is no fault.
    top.field = -1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != k) continue;
      // A second "cols" or "weights" would otherwise append to the list already read.
      if (top.seen & (1u << i)) return fail_here(fmt::format("duplicate field `{}`", k), false);
      top.seen |= 1u << i;
      top.field = static_cast<int>(i);
      break;
    }
    return true;
  }

  bool end_object() {
    if (close_skip()) return true;
    const Ctx top = stack_.back();
    const auto fields = fields_of(top.rec);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Optional members may be missing; their std::optional then stays empty.
      if (fields[i].required && !(top.seen & (1u << i)))
        return fail_here(fmt::format("missing field `{}`", fields[i].key), false);
    }
    stack_.pop_back();
    // Once the outermost record is closed, parse_error reports anything but white space after it
    // as trailing characters.
    root_done_ = stack_.empty();
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping()) return true;
    const auto slot = take_slot();
    if (!slot) return false;
    const Slot s = *slot;
    switch (s.want) {
      case Want::Skip: stack_.push_back({Ctx::Kind::Skip}); return true;
      case Want::SchemaRec: return open_record(Ctx::Kind::Array, Rec::Schema);
      case Want::LayoutRec: return open_record(Ctx::Kind::Array, Rec::Layout);
      case Want::ColumnItem: return open_record(Ctx::Kind::Array, Rec::Column);
      case Want::Columns: stack_.push_back({Ctx::Kind::List, Rec::Schema, Want::ColumnItem}); return true;
      case Want::Weights: stack_.push_back({Ctx::Kind::List, Rec::Layout, Want::Weight}); return true;
      case Want::SortOrder:
        // Must come before the items, since number_unsigned writes through the optional. An empty
        // list therefore gives an engaged, empty vector, unlike null.
        doc_.options.bucket_sort_order.emplace();
        stack_.push_back({Ctx::Kind::List, Rec::Layout, Want::SortIndex});
        return true;
      default: return invalid_type("sequence", s.want);
    }
  }

  bool end_array() {
    if (close_skip()) return true;
    const Ctx top = stack_.back();
    if (top.kind == Ctx::Kind::Array) {
      const auto n = fields_of(top.rec).size();
      // An array has no names by which to leave a member out, so optional members count too: a
      // layout needs all 15 values, with null for the unset ones. Too many values are caught
      // earlier, in take_slot.
      if (top.count < n) {
        return fail_here(
            fmt::format("invalid length {}, expected struct {} with {} elements", top.count, record_name(top.rec), n),
            false);
      }
    }
    stack_.pop_back();
    root_done_ = stack_.empty();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's text reads "[json.exception.parse_error.101] parse error
    // at line 1, column 2: syntax error ..."; keep what it says, and say
    // where in this reader's own form.
    if (root_done_) return fail_at(position, "trailing characters");
    std::string_view what = ex.what();
    if (const auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    // Other errors, such as a number too large for a double, have no position to cut off, and a ":
    // " in them may belong to the message itself.
    if (what.starts_with("parse error")) {
      if (const auto p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
    }
    // Its "last read" part quotes the input, which need not be UTF-8.
    return fail_at(position, utf8_lossy(what));
  }

 private:
  // One level of nesting. Which of the members below are in use depends on `kind`.
  struct Ctx {
    enum class Kind : std::uint8_t {
      Object,  // a record given as an object
      Array,   // a record given as an array of its values
      List,    // a list of `elem`
      Skip,    // inside an unknown member's value; `count` is the depth
    };
    Kind kind;
    Rec rec = Rec::Schema;
    Want elem = Want::Skip;
    std::uint32_t seen = 0;  // Object: the fields met so far, by bit
    int field = -1;          // Object: the field whose value comes next; -1 an unknown member
    std::size_t count = 0;   // Array: values so far; Skip: depth
  };

  // What the next value must be and where it goes. `field` has a meaning only for a direct member
  // of a record; for list items and skipped values it stays 0.
  struct Slot {
    Want want;
    Rec rec = Rec::Schema;
    std::size_t field = 0;
  };

  // Called when an object or array opens; inside a skipped value it goes one level deeper and the
  // caller is done.
  bool skipping() {
    if (stack_.empty() || stack_.back().kind != Ctx::Kind::Skip) return false;
    ++stack_.back().count;
    return true;
  }

  // The counterpart of skipping(). For an unknown member's value {"a":[1]}, the brace pushes a
  // context with count 0, the bracket raises it to 1, the closing bracket lowers it to 0, and the
  // closing brace finds 0 and pops it.
  bool close_skip() {
    if (stack_.back().kind != Ctx::Kind::Skip) return false;
    if (stack_.back().count-- == 0) stack_.pop_back();
    return true;
  }

  // Where the value that begins now belongs; nothing, with the error set,
  // when an array-record already holds all its values.
  std::optional<Slot> take_slot() {
    // Nothing is open yet, so this is the document itself. A bare 5 fails with "expected struct
    // CompatSchema".
    if (stack_.empty()) return Slot{Want::SchemaRec};
    Ctx& top = stack_.back();
    switch (top.kind) {
      case Ctx::Kind::Object:
        if (top.field < 0) return Slot{Want::Skip};
        return Slot{fields_of(top.rec)[static_cast<std::size_t>(top.field)].want, top.rec,
                    static_cast<std::size_t>(top.field)};
      case Ctx::Kind::Array: {
        const auto fields = fields_of(top.rec);
        if (top.count >= fields.size()) {
          fail_here(
              fmt::format("invalid length: more than {} elements in struct {}", fields.size(), record_name(top.rec)));
          return std::nullopt;
        }
        // Claims the position: the values of an array-record are matched to the table by order
        // alone.
        const std::size_t i = top.count++;
        return Slot{fields[i].want, top.rec, i};
      }
      case Ctx::Kind::List: return Slot{top.elem, top.rec};
      case Ctx::Kind::Skip: break;
    }
    return Slot{Want::Skip};
  }

  bool open_record(Ctx::Kind kind, Rec rec) {
    // Added before its values arrive, because boolean and store_string write to cols.back().
    if (rec == Rec::Column) doc_.cols.emplace_back();
    stack_.push_back({kind, rec});
    return true;
  }

  void store_string(Rec rec, std::size_t field, std::string v) {
    switch (rec) {
      case Rec::Schema: (field == 0 ? doc_.dbs : doc_.name) = std::move(v); break;
      case Rec::Column: (field == 0 ? doc_.cols.back().name : doc_.cols.back().type) = std::move(v); break;
      case Rec::Layout: doc_.options.cubef = std::move(v); break;
    }
  }

  void store_u32(std::size_t field, std::uint32_t v) {
    auto& o = doc_.options;
    // In the order of kLayoutFields from index 2 on: intree_size has field index 3 and lands in
    // required[1]. The nine entries cover fields 2 to 10.
    std::uint32_t* const required[] = {&o.bucket_size,   &o.intree_size,  &o.page_height,
                                       &o.ix_stripe_sz,  &o.if_stripe_sz, &o.pgx_stripe_sz,
                                       &o.pgf_stripe_sz, &o.bx_stripe_sz, &o.bf_stripe_sz};
    if (field >= 2 && field < 2 + std::size(required)) {
      *required[field - 2] = v;
    } else if (field == 12) {
      o.sf_stripe_sz = v;
    } else if (field == 13) {
      o.sx_stripe_sz = v;
    }
  }

  // `number` says that the value came from a number token, whose end has to be worked out
  // differently.
  bool invalid_type(std::string_view found, Want want, bool number = false) {
    return (number ? fail_number(fmt::format("invalid type: {}, expected {}", found, expected_text(want)))
                   : fail_here(fmt::format("invalid type: {}, expected {}", found, expected_text(want))));
  }

  // The lexer reads one byte past a number before it reports it; the
  // number ends before that byte.
  bool fail_number(std::string what) {
    // For the text "[1,2]" the number 1 is reported after the comma has been read: 3 bytes are
    // consumed, the last is no part of a number, and the fault is placed at column 2. A number
    // that ends the text has no such byte, and nothing is taken off.
    std::size_t end = static_cast<std::size_t>(reached_ - text_.data());
    if (end > 0 && end <= text_.size() && std::strchr("0123456789.eE+-", text_[end - 1]) == nullptr) --end;
    return fail_at(end, std::move(what));
  }

  // For strings, literals and brackets the last byte read is the token's own last byte, so the
  // fault is placed right behind it.
  bool fail_here(std::string what, bool with_position = true) {
    return fail_at(static_cast<std::size_t>(reached_ - text_.data()), std::move(what), with_position);
  }

  std::string_view text_;
  const char* reached_;
  CompatSchema doc_;
  std::vector<Ctx> stack_;
  bool root_done_ = false;
  std::optional<CompatJsonError> error_;
};

}  // namespace

Result<CompatSchema> read_compat_schema(std::string_view text) {
  Handler h(text);
  // A byte-order mark is not white space; the library would skip it.
  if (text.starts_with("\xEF\xBB\xBF")) {
    h.fail_at(1, "expected value");
    return fail(*h.error());
  }
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const bool ok = json::sax_parse(TrackingIterator(begin, h.reached()), TrackingIterator(end, h.reached()), &h,
                                  json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    if (h.error()) return fail(*h.error());
    // Makes sure there is an error to dereference, should the parse stop without the handler
    // having recorded one.
    h.fail_at(text.size(), "malformed JSON");
    return fail(*h.error());
  }
  // The library takes a NUL byte for the end of the input; whatever follows
  // it is text after the document all the same.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // A NUL inside the document has already failed the parse, so this one comes after a complete
    // record. The offset counts the NUL itself as read.
    h.fail_at(nul + 1, "trailing characters");
    return fail(*h.error());
  }
  return std::move(h.result());
}

}  // namespace kvex
