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

#ifdef __cplusplus
}
#endif

#endif
