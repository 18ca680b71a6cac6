/*
 * kvex.h - the C interface of the KVEX driver.
 *
 * Every function uses the C calling convention, takes and returns only
 * integers, pointers and small plain structures, never throws and never stops
 * the process. A bad index is answered with a neutral value (NULL, 0, false or
 * the kind KVEX_KIND_INVALID) and, where noted, an error record in the log.
 *
 * Ownership: an object handed to the caller is the caller's until its destroy
 * function runs; every pointer read from an object lives as long as that
 * object. Row type views are owned by the object that hands them out and are
 * never freed by the caller.
 */
#ifndef KVEX_H
#define KVEX_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define KVEX_API __declspec(dllexport)
#else
#define KVEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------ */

typedef uint32_t kvex_status;

enum {
  KVEX_OK = 0,
  KVEX_INVALID_ARGUMENT = 1,
  KVEX_INVALID_SCHEMA = 2,
  KVEX_INVALID_NUM_COLUMNS = 4,
  KVEX_INVALID_COLUMN_TYPE = 5,
  KVEX_INVALID_ROW_TYPE = 6,
  KVEX_INVALID_CUBEF = 7,
  KVEX_INVALID_COLUMN_WEIGHTS = 8,
  KVEX_TABLE_EXISTS = 9,
  KVEX_TABLE_NOT_FOUND = 10,
  KVEX_INSERT_FAILED = 11,
  KVEX_DELETE_FAILED = 12,
  KVEX_CREATE_FAILED = 13,
  KVEX_DROP_FAILED = 14,
  KVEX_CLUSTER_UNAVAILABLE = 20,
  KVEX_SESSION_FAILED = 21,
  KVEX_SESSION_STOPPED = 22,
  KVEX_IO_ERROR = 30,
  KVEX_DATABASE_NOT_FOUND = 32
};

/* The message of a status code, in static storage (never freed): "" for
 * KVEX_OK, NULL for a code that has no message. */
KVEX_API const char* kvex_status_to_str(uint32_t code);

/* ---- Logging ----------------------------------------------------------- */

/* Starts the library's process-wide logger, writing to standard error. The
 * low 8 bits of `verbosity` give the default level: 0 errors, 1 up to info,
 * 2 up to debug, anything else trace. The environment still decides:
 *   KVEX_LOG        per-target directives, e.g. "kvex_driver::v1=debug,warn"
 *   KVEX_LOG_STYLE  "auto", "always" or "never" (colour)
 * Records are dropped until the logger is started. A second start changes
 * nothing. */
KVEX_API void kvex_logger_init(uint32_t verbosity);

/* ---- Column kinds ------------------------------------------------------ */

typedef uint32_t kvex_col_kind;

enum {
  KVEX_KIND_INVALID = 0, /* the answer for a bad column index */
  KVEX_KIND_INT = 1,
  KVEX_KIND_UINT = 2,
  KVEX_KIND_FLOAT = 3,
  KVEX_KIND_IPAIR = 4,
  KVEX_KIND_UPAIR = 5,
  KVEX_KIND_FPAIR = 6,
  KVEX_KIND_BOOL = 7,
  KVEX_KIND_BYTES = 8, /* a variable-length value, reached through an 8-byte slot */
  KVEX_KIND_NULL = 9   /* a null value */
};

/* A column's physical type: the kind and the width of one element in bits
 * (0 for KVEX_KIND_BOOL and KVEX_KIND_BYTES). */
typedef struct kvex_phys_type {
  kvex_col_kind kind;
  uint32_t width;
} kvex_phys_type;

/* ---- Row types --------------------------------------------------------- */

/* A view of a row type's layout; owned by the object that hands it out. */
typedef struct kvex_row_type kvex_row_type;

KVEX_API uint16_t kvex_row_type_row_size(const kvex_row_type* rt);
KVEX_API uint16_t kvex_row_type_unaligned_size(const kvex_row_type* rt);
KVEX_API uint8_t kvex_row_type_alignment(const kvex_row_type* rt);
KVEX_API uint32_t kvex_row_type_num_cols(const kvex_row_type* rt);
/* The indexed accessors answer a bad index with NULL, false, 0 or
 * {KVEX_KIND_INVALID, 0} and log "Invalid column index: N". */
KVEX_API const char* kvex_row_type_col_name(const kvex_row_type* rt, uint32_t i);
KVEX_API bool kvex_row_type_col_nullable(const kvex_row_type* rt, uint32_t i);
KVEX_API const char* kvex_row_type_col_type_name(const kvex_row_type* rt, uint32_t i);
KVEX_API kvex_phys_type kvex_row_type_col_phys_type(const kvex_row_type* rt, uint32_t i);
KVEX_API uint16_t kvex_row_type_col_size(const kvex_row_type* rt, uint32_t i);
KVEX_API uint16_t kvex_row_type_col_offset(const kvex_row_type* rt, uint32_t i);

/* ---- String vectors ---------------------------------------------------- */

typedef struct kvex_str_vec kvex_str_vec;

KVEX_API uint64_t kvex_str_vec_len(const kvex_str_vec* v);
/* String i, owned by `v`; NULL (and "Invalid index: N" logged) for a bad index. */
KVEX_API const char* kvex_str_vec_elem(const kvex_str_vec* v, uint32_t i);
/* Frees every string and the vector; NULL does nothing. */
KVEX_API void kvex_str_vec_destroy(kvex_str_vec* v);

#ifdef __cplusplus
}
#endif

#endif /* KVEX_H */
