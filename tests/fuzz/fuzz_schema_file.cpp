// Schema files: the input's bytes as a file, read by load_schema_file and by
// the C loader kvex_table_schema_load. Whatever the bytes, loading gives the
// schema the same text gives as a document (kvex_table_schema_from_json and
// schema_from_json), or fails with the file's name in front: for bytes that
// are not UTF-8 with an invalid-data I/O error, for a document that does not
// read with the reader's own message. The C loader answers KVEX_OK or
// KVEX_INVALID_SCHEMA (never KVEX_IO_ERROR: the file is readable) with the
// same text in kvex_last_error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kvex.h"
#include "kvex/error/utf8.hpp"
#include "kvex/schema/compat.hpp"
#include "kvex/schema/schema_error.hpp"

namespace {

// An in-memory file, rewritten for every input; its name goes through the
// same open and read calls as a file on disk.
struct MemFile {
  int fd = -1;
  std::string path;
  MemFile() {
    fd = ::memfd_create("kvex-schema", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void set(std::string_view bytes) {
    if (::ftruncate(fd, 0) != 0) std::abort();
    if (!bytes.empty() && ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      std::abort();
  }
};

bool is_invalid_file(const kvex::ErrorReport& e, const std::string& path) {
  const auto* f = e.newest().get_if<kvex::SchemaFileError>();
  if (!f) return false;
  const auto* inv = std::get_if<kvex::SchemaFileError::InvalidFile>(&f->value);
  return inv && inv->path == path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemFile* file = new MemFile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  file->set(text);

  auto loaded = kvex::load_schema_file(file->path);
  kvex_table_schema* c_schema = nullptr;
  const kvex_status st = kvex_table_schema_load(file->path.c_str(), &c_schema);
  const std::string c_error = st == KVEX_OK ? "" : kvex_last_error();
  if ((st == KVEX_OK) != loaded.has_value()) std::abort();

  if (kvex::check_utf8(text)) {
    // Not text: refused before it is read as a document.
    if (loaded || !is_invalid_file(loaded.error(), file->path)) std::abort();
    const auto* io = loaded.error().find<kvex::IoError>();
    if (!io || io->kind != kvex::IoErrorKind::InvalidData) std::abort();
  } else {
    auto doc = kvex::read_compat_schema(text);
    auto direct = kvex::schema_from_json(text);
    if (!doc) {
      // The reader's failure, under the file's name instead of "unparsable".
      if (loaded || !is_invalid_file(loaded.error(), file->path)) std::abort();
      if (loaded.error().root_cause().message() != doc.error().root_cause().message()) std::abort();
      if (direct) std::abort();
    } else if (loaded.has_value() != direct.has_value()) {
      std::abort();
    } else if (loaded) {
      if (!(*loaded == *direct)) std::abort();
    } else if (loaded.error().to_string() != direct.error().to_string()) {
      std::abort();
    }
    // The C parser of texts agrees when the text has no NUL to cut it short.
    if (text.find('\0') == std::string_view::npos) {
      const std::string copy(text);
      kvex_table_schema* from_text = nullptr;
      const kvex_status ts = kvex_table_schema_from_json(copy.c_str(), &from_text);
      if ((ts == KVEX_OK) != direct.has_value()) std::abort();
      if (ts == KVEX_OK) {
        char* a = kvex_table_schema_to_json(from_text);
        if (!a || kvex::schema_to_json(*direct) != a) std::abort();
        kvex_string_destroy(a);
        kvex_table_schema_destroy(from_text);
      } else if (ts != KVEX_INVALID_SCHEMA || std::strcmp(direct.error().to_string().c_str(), kvex_last_error()) != 0) {
        std::abort();
      }
    }
  }

  if (loaded) {
    // The C schema is the schema, field by field and as a document.
    const std::string json = kvex::schema_to_json(*loaded);
    char* c_json = kvex_table_schema_to_json(c_schema);
    if (!c_json || json != c_json) std::abort();
    kvex_string_destroy(c_json);
    // C sees the texts up to their first NUL.
    if (std::strcmp(loaded->name().c_str(), kvex_table_schema_name(c_schema)) != 0) std::abort();
    if (std::strcmp(loaded->cubef().code().c_str(), kvex_table_schema_cubef(c_schema)) != 0) std::abort();
    const double* w = kvex_table_schema_weights(c_schema);
    for (std::size_t i = 0; i < loaded->weights().size(); ++i)
      if (std::memcmp(&w[i], &loaded->weights()[i], sizeof(double)) != 0) std::abort();
    kvex_table_schema_destroy(c_schema);
  } else {
    const std::string report = loaded.error().to_string();
    if (st != KVEX_INVALID_SCHEMA || std::strcmp(report.c_str(), c_error.c_str()) != 0 || kvex::check_utf8(report))
      std::abort();
  }
  return 0;
}
