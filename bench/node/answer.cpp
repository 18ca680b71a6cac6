/*
 * Builds whole range-query responses as bytes in a memory file, ready to be sent repeatedly.
 * build_answer() checks that the rows can be sent, has the frame encoder produce head, tail and
 * total size, then allocates the body and writes the numbered rows between the two. Rows that
 * cannot be sent still give a body, one that carries an error status. A failed Result is left for
 * system calls and for a size that does not add up.
 */
#include "answer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "kvex/error/server_error.hpp"
#include "wire.hpp"

namespace kvex::benchnode {

namespace {

struct AnswerFault {
  std::string text;
  std::string message() const { return text; }
};

// Reads errno, so call it straight after the failing call, before a close() can change it.
std::unexpected<ErrorReport> os_failure(const char* what) {
  return fail(AnswerFault{fmt::format("{}: {}", what, std::system_category().message(errno))});
}

// An integer keeps the low bytes of n; a float is n rounded.
template <class T>
void put(std::uint8_t* p, std::uint64_t n) {
  store_le(p, static_cast<T>(n));
}

// The width is in bits, and whatever is not 8, 16 or 32 is written as 64. Signed columns come here
// too, as the low bytes are the same: 300 in 8 bits is stored as 44.
void put_int(std::uint8_t* p, std::uint8_t width, std::uint64_t n) {
  switch (width) {
    case 8: put<std::uint8_t>(p, n); break;
    case 16: put<std::uint16_t>(p, n); break;
    case 32: put<std::uint32_t>(p, n); break;
    default: put<std::uint64_t>(p, n); break;
  }
}

void put_float(std::uint8_t* p, std::uint8_t width, std::uint64_t n) {
  if (width == 32)
    put<float>(p, n);
  else
    put<double>(p, n);
}

}  // namespace

void write_row(const RowType& rt, std::uint64_t n, std::uint8_t* row) {
  std::memset(row, 0, rt.row_size());
  write_values(rt, n, row);
}

void write_values(const RowType& rt, std::uint64_t n, std::uint8_t* row) {
  for (const Column& c : rt.columns()) {
    std::uint8_t* p = row + c.offset;
    const PhysicalType& t = c.physical();
    // The width is that of one element, so this is the byte offset of a pair's second one: 4 for a
    // pair of 32-bit values.
    const std::size_t half = t.width / 8;
    switch (t.kind) {
      case PhysKind::Bool: *p = static_cast<std::uint8_t>(n & 1); break;
      case PhysKind::Int:
      case PhysKind::Uint: put_int(p, t.width, n); break;
      case PhysKind::Float: put_float(p, t.width, n); break;
      case PhysKind::IPair:
      case PhysKind::UPair:
        put_int(p, t.width, n);
        put_int(p + half, t.width, n + 1);
        break;
      case PhysKind::FPair:
        put_float(p, t.width, n);
        put_float(p + half, t.width, n + 1);
        break;
      case PhysKind::Varlen:
        // An empty value: it starts where the variable part does.
        store_le(p, static_cast<std::uint32_t>(rt.row_size()));
        store_le(p + 4, std::uint32_t{0});
        break;
    }
  }
}

Result<AnswerBody> AnswerBody::allocate(std::size_t size, const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return os_failure("memfd_create");
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // The error is taken before close(), which may overwrite errno.
    auto e = os_failure("ftruncate");
    ::close(fd);
    return e;
  }
  void* p = nullptr;
  // mmap refuses a length of 0, so an empty body has a descriptor but no mapping.
  if (size > 0) {
    p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      auto e = os_failure("mmap");
      ::close(fd);
      return e;
    }
  }
  return AnswerBody(fd, static_cast<std::uint8_t*>(p), size);
}

// The source is left with no descriptor and no mapping, so its destructor releases nothing.
AnswerBody::AnswerBody(AnswerBody&& o) noexcept : fd_(o.fd_), data_(o.data_), size_(o.size_) {
  o.fd_ = -1;
  o.data_ = nullptr;
  o.size_ = 0;
}

AnswerBody& AnswerBody::operator=(AnswerBody&& o) noexcept {
  // Without this test, assigning an object to itself would release its file before moving from it.
  if (this != &o) {
    this->~AnswerBody();
    new (this) AnswerBody(std::move(o));
  }
  return *this;
}

AnswerBody::~AnswerBody() {
  // Both tests are needed: a moved-from body has neither resource, an empty one just the
  // descriptor.
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
}

ByteBuf error_answer(proto::RangeLayout layout, std::uint32_t status, const std::string& message,
                     const std::string& query_id) {
  devnode::RangeAnswer a{layout};
  a.status = status;
  a.message = message;
  a.query_id = query_id;
  // An answer without rows always fits: the message is a table name or a
  // short text, far below the 32-bit fields.
  const auto f = devnode::encode_range_frame(a);
  ByteBuf out(f->head.begin(), f->head.end());
  out.insert(out.end(), f->tail.begin(), f->tail.end());
  return out;
}

namespace {

Result<AnswerBody> from_bytes(const ByteBuf& bytes) {
  auto body = AnswerBody::allocate(bytes.size(), "kvex-benchnode-error");
  if (!body) return body;
  if (!bytes.empty()) std::memcpy(body->writable().data(), bytes.data(), bytes.size());
  return body;
}

}  // namespace

Result<AnswerBody> build_answer(const AnswerSpec& spec) {
  // The row type must be set and is not copied; it has to live until this call returns.
  const RowType& rt = *spec.rtype;
  const std::size_t rs = rt.row_size();
  // A row type without columns has rows of no bytes, which no block can
  // count: such a table answers with no rows.
  const std::uint64_t rows = rs == 0 ? 0 : spec.rows;
  const bool varlen = rt.any_varlen();
  if (varlen && spec.layout == proto::RangeLayout::B)
    return from_bytes(error_answer(spec.layout, static_cast<std::uint32_t>(StatusCode::InternalProcessing),
                                   "rows with values of variable length cannot be sent as one block", spec.query_id));
  // More rows than a 32-bit count holds fit no answer (and must not be
  // multiplied into a size that wraps).
  if (rows > std::numeric_limits<std::uint32_t>::max())
    return from_bytes(error_answer(spec.layout, static_cast<std::uint32_t>(StatusCode::RuntimeTempBufferOverflow),
                                   fmt::format("{} rows do not fit one response", rows), spec.query_id));
  // Whole rows per chunk, at least one even when a row is larger than a chunk. Rows of 24 bytes
  // give 1,048,576 / 24 = 43,690.
  const std::uint64_t per_chunk = varlen ? 1 : std::max<std::uint64_t>(1, kChunkBytes / std::max<std::size_t>(rs, 1));
  devnode::RangeAnswer a{spec.layout};
  a.rtype = &rt;
  a.row_type_name = spec.row_type_name;
  a.query_id = spec.query_id;
  a.rows = rows;
  a.data_bytes = rows * rs;
  // Rounded up, for a shorter last chunk: 100,000 rows at 43,690 per chunk make 3 chunks, the last
  // of 12,620 rows.
  a.chunks = rows == 0 ? 0 : (rows + per_chunk - 1) / per_chunk;
  const auto f = devnode::encode_range_frame(a);
  if (!f)
    return from_bytes(error_answer(spec.layout, static_cast<std::uint32_t>(StatusCode::RuntimeTempBufferOverflow),
                                   fmt::format("{} rows of {} bytes do not fit one response", rows, a.data_bytes),
                                   spec.query_id));
  auto body = AnswerBody::allocate(f->body_size, "kvex-benchnode-answer");
  if (!body) return body;
  std::uint8_t* p = body->writable().data();
  std::memcpy(p, f->head.data(), f->head.size());
  p += f->head.size();
  std::uint64_t j = 0;
  while (j < rows) {
    const std::uint64_t k = std::min(per_chunk, rows - j);
    // Layout A puts the byte length before each chunk; in layout B the rows follow one another
    // with nothing between.
    if (spec.layout == proto::RangeLayout::A) {
      store_le(p, static_cast<std::uint32_t>(k * rs));
      p += 4;
    }
    // Moves the outer loop's j along with p, so the next chunk starts where this one ended.
    for (std::uint64_t e = j + k; j < e; ++j, p += rs) write_row(rt, row_number(spec.node, spec.rows, j), p);
  }
  std::memcpy(p, f->tail.data(), f->tail.size());
  p += f->tail.size();
  // Checks the loop above against the encoder's size, so a body whose framing disagrees is not
  // handed out.
  if (static_cast<std::size_t>(p - body->writable().data()) != f->body_size)
    return fail(AnswerFault{"the answer's bytes do not add up to its size"});
  return body;
}

}  // namespace kvex::benchnode
