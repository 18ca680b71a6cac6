/*
 * Lets C read a table schema through borrowed pointers: the name, row type, cubef text and weights
 * belong to the schema object, so the caller frees none of them and drops them before
 * kvex_table_schema_destroy.
 */
#include "kvex.h"
#include "kvex/capi/objects.hpp"

namespace kvex::capi {

kvex_table_schema* make_schema(kvex::Schema schema) { return new kvex_table_schema(std::move(schema)); }

}  // namespace kvex::capi

extern "C" {

KVEX_API const char* kvex_table_schema_name(const kvex_table_schema* s) { return s->schema.name().c_str(); }

KVEX_API const kvex_row_type* kvex_table_schema_row_type(const kvex_table_schema* s) { return &s->view; }

KVEX_API const char* kvex_table_schema_cubef(const kvex_table_schema* s) { return s->cubef_text.c_str(); }

KVEX_API const double* kvex_table_schema_weights(const kvex_table_schema* s) { return s->schema.weights().data(); }

KVEX_API void kvex_table_schema_destroy(kvex_table_schema* s) { delete s; }

}  // extern "C"
