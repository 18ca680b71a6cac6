#ifndef KVEX_TEST_FIXTURES_H
#define KVEX_TEST_FIXTURES_H

#include "kvex.h"

#ifdef __cplusplus
extern "C" {
#endif

kvex_row_type* fixture_row_type(const char* name, const char* const* col_names, const char* const* type_strings,
                                const bool* nullable, uint32_t n);
void fixture_row_type_free(kvex_row_type* rt);
kvex_str_vec* fixture_str_vec(const char* const* items, uint32_t n);

/* An empty rows object of the given columns with `parts` empty parts (at
 * least one); appends go to the last part. NULL if the columns are refused. */
kvex_rows* fixture_rows(const char* const* col_names, const char* const* type_strings, const bool* nullable, uint32_t n,
                        uint32_t parts);
/* Moves the parts of `from` behind those of `into` and frees `from`. */
void fixture_rows_merge(kvex_rows* into, kvex_rows* from);
/* A rows object of a row type without columns whose only part holds
 * `len` stray bytes. */
kvex_rows* fixture_rows_without_columns(uint32_t len);
/* A success taking over the rows (which it frees), and a failure. */
kvex_result* fixture_result_ok(kvex_rows* rs);
kvex_result* fixture_result_error(const char* message);

#ifdef __cplusplus
}
#endif

#endif
