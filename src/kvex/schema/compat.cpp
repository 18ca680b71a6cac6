/*
 * Turns schemas into their JSON document and back, and decides whether a schema may be stored as a
 * table. Writing appends piece by piece to one string in schema_to_json. Reading passes through
 * plain records: read_compat_schema fills them, and schema_from_compat rebuilds a Schema through
 * its own setters, so a document meets the same checks as a caller does. load_schema_file puts a
 * size-limited file read and a UTF-8 check in front of that path. check_creatable applies
 * table_rules and then sends the schema through writer and reader, while check_stored_schema needs
 * only the rules and a name comparison.
 */
#include "kvex/schema/compat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvex/error/utf8.hpp"
#include "kvex/util/text.hpp"

namespace kvex {

namespace {

// Builds the word from kind and width, so an Int of width 32 gives "int32". Bool leaves the switch
// for the return at the end, which also gives the function a result after the switch.
std::string scalar_word(const ScalarType& s) {
  switch (s.kind()) {
    case ScalarKind::Int: return fmt::format("int{}", s.width());
    case ScalarKind::Uint: return fmt::format("uint{}", s.width());
    case ScalarKind::Float: return fmt::format("float{}", s.width());
    case ScalarKind::Timestamp: return s.is_float() ? "timestamp" : "unixepoch";
    case ScalarKind::TimePeriod: return "timeperiod";
    case ScalarKind::Bool: break;
  }
  return "bool";
}

// JSON string with the usual escapes, non-ASCII text as UTF-8. Names and
// texts are UTF-8 wherever they come from; should one not be, its bad
// bytes become U+FFFD rather than breaking the document.
void append_string(std::string& out, std::string_view s) {
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The last character decides the comma: straight after '{' there is none, after a finished value
// there is one. So `out` must not be empty, and the previous value must be complete before the
// next call. From "{" the key "dbs" gives {"dbs": and, once "hx" is appended, "name" gives
// ,"name": behind it.
void append_member(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  append_string(out, key);
  out += ':';
}

void append_u32(std::string& out, std::string_view key, std::uint32_t v) {
  append_member(out, key);
  out += fmt::format("{}", v);
}

SchemaFileError inconvertible() { return SchemaFileError{SchemaFileError::InconvertibleSchema{}}; }

// The default argument is evaluated at the call, so both frames of the report carry the caller's
// location and not this helper's.
std::unexpected<ErrorReport> file_error(std::string_view path, IoError e,
                                        std::source_location loc = std::source_location::current()) {
  SchemaFileError invalid{SchemaFileError::InvalidFile{std::string(path)}};
  return std::unexpected(ErrorReport::from_io(std::move(e), loc).context(std::move(invalid), loc));
}

// Takes the error number as an argument because errno may change with the next system call. ENOENT
// alone maps to NotFound; the message is the system's text in either case.
IoError os_error(int err) {
  return IoError{err == ENOENT ? IoErrorKind::NotFound : IoErrorKind::Other, std::system_category().message(err), {}};
}

// The whole file, or the OS error that stopped the reading.
std::expected<std::string, IoError> read_file(std::string_view path) {
  // A NUL would cut the path short; refuse it instead of opening another file.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(IoError{IoErrorKind::Other, "file name contained an unexpected NUL byte", {}});
  // A string_view need not end in a NUL, which open() relies on, hence the copy.
  const std::string p(path);
  int fd;
  // A signal can interrupt open() before it has done anything; EINTR therefore means try again,
  // not failure.
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  // A document is small; a path to something endless (/dev/zero) or huge
  // is refused instead of read until memory runs out.
  const auto too_large = [] {
    return IoError{IoErrorKind::InvalidData,
                   fmt::format("file holds more than {} bytes, more than a schema document may", kMaxSchemaFileSize),
                   {}};
  };
  // An early refusal for regular files only, before any byte is read. When fstat fails, or for a
  // pipe or device, whose st_size does not tell how much will come, the count in the read loop
  // enforces the limit.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxSchemaFileSize) {
    ::close(fd);
    return std::unexpected(too_large());
  }
  std::string out;
  char buf[65536];
  // read() may deliver fewer bytes than asked for, so a short read is not the end; only 0 is.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Checked before appending, so `out` never grows past the limit. The limit is 16777216
      // bytes, or 256 full buffers: a file of exactly that size is accepted, and one further byte
      // is refused.
      if (out.size() + static_cast<std::size_t>(n) > kMaxSchemaFileSize) {
        ::close(fd);
        return std::unexpected(too_large());
      }
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, since close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// Change and Range put one letter before the scalar's word, so a change over int32 becomes
// "cint32". A plain Bool takes the canonical text at the end, as do the categories without a word
// of their own.
std::string compat_type_name(const LogicalType& t) {
  switch (t.category()) {
    case TypeCategory::Scalar:
      if (t.scalar_type().kind() != ScalarKind::Bool) return scalar_word(t.scalar_type());
      break;
    case TypeCategory::Change: return "c" + scalar_word(t.scalar_type());
    case TypeCategory::Range: return "r" + scalar_word(t.scalar_type());
    default: break;
  }
  return t.to_string();
}

// Each '{' must be in `out` before the first append_member of its object, which looks for it.
// Array elements get their commas by hand, since append_member only separates object members.
std::string schema_to_json(const Schema& schema) {
  std::string out = "{";
  append_member(out, "dbs");
  append_string(out, "hx");
  append_member(out, "name");
  append_string(out, schema.name());
  append_member(out, "cols");
  out += '[';
  bool first = true;
  for (const auto& c : schema.rtype().columns()) {
    if (!first) out += ',';
    first = false;
    out += '{';
    append_member(out, "name");
    append_string(out, c.name);
    append_member(out, "type");
    append_string(out, compat_type_name(c.logical_type));
    append_member(out, "nullable");
    out += c.nullable ? "true" : "false";
    out += '}';
  }
  out += ']';

  append_member(out, "options");
  out += '{';
  append_member(out, "cubef");
  append_string(out, schema.cubef().code());
  append_member(out, "weights");
  out += '[';
  for (std::size_t i = 0; i < schema.weights().size(); ++i) {
    const double w = schema.weights()[i];
    if (i) out += ',';
    // JSON has no literal for NaN or infinity, so float_text is called for finite weights only.
    out += std::isfinite(w) ? float_text(w, FloatStyle::Json) : "null";
  }
  out += ']';
  append_u32(out, "bucket_size", schema.bucket_size());
  append_u32(out, "intree_size", schema.intree_size());
  append_u32(out, "page_height", schema.page_height());
  // In each pair the x member carries `used` and the f member `free`. A mix-up would not show when
  // the document is read back, because schema_from_compat ignores all six.
  append_u32(out, "ix_stripe_sz", schema.inode_stripes().used);
  append_u32(out, "if_stripe_sz", schema.inode_stripes().free);
  append_u32(out, "pgx_stripe_sz", schema.pgnode_stripes().used);
  append_u32(out, "pgf_stripe_sz", schema.pgnode_stripes().free);
  append_u32(out, "bx_stripe_sz", schema.bucket_stripes().used);
  append_u32(out, "bf_stripe_sz", schema.bucket_stripes().free);
  // An unset option is left out entirely, which keeps it distinct from one set to an empty order
  // ("[]") or to false.
  if (const auto& order = schema.bucket_sort_order()) {
    append_member(out, "bucket_sort_order");
    out += fmt::format("[{}]", fmt::join(*order, ","));
  }
  if (const auto soft = schema.soft_delete()) {
    append_member(out, "soft_delete");
    out += *soft ? "true" : "false";
  }
  out += "}}";
  return out;
}

// The columns come first because the later steps depend on them: set_cubef resolves names against
// the row type, and set_weights compares its count with the number of columns.
Result<Schema> schema_from_compat(const CompatSchema& doc) {
  std::vector<ColumnSpec> specs;
  specs.reserve(doc.cols.size());
  for (const auto& c : doc.cols) {
    auto t = parse_type(c.type);
    if (!t) return std::unexpected(ErrorReport(std::move(t.error())).context(inconvertible()));
    specs.push_back({c.name, std::move(*t), c.nullable});
  }
  // Too many columns or too wide a row: the document describes no table.
  auto rtype = RowType::make(doc.name, std::move(specs));
  if (!rtype) return std::unexpected(std::move(rtype.error()).context(inconvertible()));
  auto schema = Schema::from_row_type(std::move(*rtype));
  if (!schema) return schema;

  const auto& o = doc.options;
  // Each step runs only if the one before succeeded, so `step` ends up holding the first failure
  // and one return wraps it for all three. With a wrong number of weights, the bucket size is not
  // looked at.
  Result<void> step = schema->set_cubef(o.cubef);
  if (step) step = schema->set_weights(o.weights);
  if (step) step = schema->set_bucket_size(o.bucket_size);
  if (!step) return std::unexpected(std::move(step.error()).context(inconvertible()));
  schema->set_intree_size(o.intree_size);
  schema->set_page_height(o.page_height);
  // An absent member skips its setter and leaves the schema as from_row_type made it; a
  // soft_delete that is present and false is still applied.
  if (o.bucket_sort_order) schema->set_bucket_sort_order(*o.bucket_sort_order);
  if (o.soft_delete) schema->set_soft_delete(*o.soft_delete);
  return schema;
}

// Only parse failures get the UnparsableJson frame; what schema_from_compat refuses passes through
// with its own frames.
Result<Schema> schema_from_json(std::string_view text) {
  auto doc = read_compat_schema(text);
  if (!doc) return std::unexpected(std::move(doc.error()).context(SchemaFileError{SchemaFileError::UnparsableJson{}}));
  return schema_from_compat(*doc);
}

Result<Schema> load_schema_file(std::string_view path) {
  auto text = read_file(path);
  if (!text) return file_error(path, std::move(text.error()));
  // check_utf8 yields a true value when it finds a fault, not when the text is valid. It runs on
  // the whole text before the parser sees it.
  if (check_utf8(*text)) {
    return file_error(path, IoError{IoErrorKind::InvalidData, "stream did not contain valid UTF-8", {}});
  }
  auto doc = read_compat_schema(*text);
  if (!doc) {
    return std::unexpected(
        std::move(doc.error()).context(SchemaFileError{SchemaFileError::InvalidFile{std::string(path)}}));
  }
  return schema_from_compat(*doc);
}

std::string UncreatableSchema::message() const { return "Schema of table " + shown(table) + " cannot be created"; }

namespace {

// What a table must be for the nodes to hold it; the reason when it is not.
Result<void> table_rules(const Schema& schema) {
  auto refuse = [](std::string why) -> Result<void> { return fail(TextContext{std::move(why)}); };
  const auto& cols = schema.rtype().columns();
  if (cols.empty()) return refuse("a table needs at least one column");
  // The keys are views into the names held by `schema`, which outlives this map. The value is the
  // index of the first column with that name: for x, y, x the third emplace fails and the message
  // names columns 0 and 2.
  std::unordered_map<std::string_view, std::size_t> seen;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const std::string& name = cols[i].name;
    if (name.empty()) return refuse(fmt::format("column {} has an empty name", i));
    // Needs its own test, because U+0000 is valid UTF-8 and would pass the check below.
    if (name.find('\0') != std::string::npos)
      return refuse(fmt::format("the name of column {} holds a NUL character: {}", i, shown(name)));
    if (check_utf8(name)) return refuse(fmt::format("the name of column {} is not valid UTF-8: {}", i, shown(name)));
    if (auto [at, fresh] = seen.emplace(name, i); !fresh)
      return refuse(fmt::format("columns {} and {} are both named {}", at->second, i, shown(name)));
  }
  // Indexing `cols` with a weight's index relies on there being one weight per column, which the
  // Schema constructor and set_weights maintain.
  const auto& w = schema.weights();
  for (std::size_t i = 0; i < w.size(); ++i)
    if (!std::isfinite(w[i]))
      return refuse(fmt::format("the weight of column {} ({}) is not a finite number: {}", i, shown(cols[i].name),
                                float_text(w[i])));
  // Schema::set_bucket_size lets 0 through, as 0 is a multiple of 4096, so it is refused here.
  if (schema.bucket_size() == 0) return refuse("the bucket size is 0; a bucket holds at least 4096 bytes");
  return {};
}

}  // namespace

// table_rules goes first, so its specific reasons win over whatever the reader would say. The
// schema read back is dropped: only whether reading succeeds counts, and the two schemas are not
// compared.
Result<void> check_creatable(const Schema& schema) {
  if (auto ok = table_rules(schema); !ok)
    return std::unexpected(std::move(ok).error().context(UncreatableSchema{schema.name()}));
  // Whatever else a reader of the coordination service would refuse.
  if (auto back = schema_from_json(schema_to_json(schema)); !back)
    return std::unexpected(std::move(back).error().context(UncreatableSchema{schema.name()}));
  return {};
}

// The names are compared byte by byte, so a difference in letter case alone is a refusal.
Result<void> check_stored_schema(const Schema& schema, std::string_view node_name) {
  if (schema.name() != node_name)
    return fail(TextContext{fmt::format("the schema names table {}, not {}", kvex::quoted(shown(schema.name())),
                                        kvex::quoted(shown(node_name)))});
  // It was read, so readers take it: no need to write it and read it back.
  return table_rules(schema);
}

}  // namespace kvex
