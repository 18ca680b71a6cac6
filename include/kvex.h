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

/* The library's version, the one place it is written (the build and the
 * Python package read it from here). */
#define KVEX_VERSION_MAJOR 0
#define KVEX_VERSION_MINOR 4
#define KVEX_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library loaded at run time, "MAJOR.MINOR.PATCH", in
 * static storage; compare it with the KVEX_VERSION_* of the header built
 * against. */
KVEX_API const char* kvex_version(void);

/* ---- Arrow data --------------------------------------------------------- */

/* The Arrow C Data and C Stream interfaces' structs, as Arrow defines them,
 * under Arrow's own guards: a program that includes Arrow's headers as well
 * gets one definition. */
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif /* ARROW_C_DATA_INTERFACE */

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif /* ARROW_C_STREAM_INTERFACE */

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

/* ---- Results, rows and columns ------------------------------------------ */

typedef struct kvex_result kvex_result;
typedef struct kvex_rows kvex_rows;

/* A position in a rows object. A fresh iterator is {0, 0, rows}; one whose
 * `rows` is NULL is exhausted. */
typedef struct kvex_row_iter {
  uint64_t part;
  uint64_t row;
  const kvex_rows* rows;
} kvex_row_iter;

/* One row: its bytes and its row type (for the column functions). Valid as
 * long as the rows object it came from, and until the next append to it. */
typedef struct kvex_row {
  const uint8_t* data;
  uint64_t len;
  const kvex_row_type* rtype;
} kvex_row;

/* A column value: the kind and two words. KVEX_KIND_INT: w0 the signed value;
 * KVEX_KIND_UINT: w0 the unsigned value; KVEX_KIND_FLOAT: w0 the bits of a
 * double; the pairs: w0 and w1 their two elements; KVEX_KIND_BOOL: the low
 * byte of w0; KVEX_KIND_BYTES: w0 the address, w1 the length;
 * KVEX_KIND_NULL and KVEX_KIND_INVALID carry nothing. */
typedef struct kvex_col_value {
  kvex_col_kind kind;
  uint64_t w0;
  uint64_t w1;
} kvex_col_value;

typedef struct kvex_ipair {
  int64_t first;
  int64_t second;
} kvex_ipair;

typedef struct kvex_upair {
  uint64_t first;
  uint64_t second;
} kvex_upair;

typedef struct kvex_fpair {
  double first;
  double second;
} kvex_fpair;

/* Bytes of a variable-length value, pointing into the row, no terminator. */
typedef struct kvex_bslice {
  const uint8_t* ptr;
  uint64_t len;
} kvex_bslice;

/* A result is a success holding rows or a failure holding a message. */
KVEX_API bool kvex_result_ok(const kvex_result* res);
/* The failure's message, owned by `res`; NULL for a success. */
KVEX_API const char* kvex_result_error(const kvex_result* res);
/* The success's rows, owned by `res`; NULL for a failure. */
KVEX_API const kvex_rows* kvex_result_rows(const kvex_result* res);
/* Frees the result and its rows; NULL does nothing. */
KVEX_API void kvex_result_destroy(kvex_result* res);

/* Frees a rows object the caller owns (not the rows of a result); NULL does
 * nothing. */
KVEX_API void kvex_rows_destroy(kvex_rows* rs);
KVEX_API const kvex_row_type* kvex_rows_type(const kvex_rows* rs);
KVEX_API uint64_t kvex_rows_len(const kvex_rows* rs);
KVEX_API uint32_t kvex_rows_num_parts(const kvex_rows* rs);
/* Part i's row data and, for variable-length row types, its row offsets
 * (uint32_t each). NULL for a bad index; offsets are NULL for fixed-size row
 * types. Valid until the next kvex_rows_append on the same object. */
KVEX_API const uint8_t* kvex_rows_part_data_beg(const kvex_rows* rs, uint32_t i);
KVEX_API const uint8_t* kvex_rows_part_data_end(const kvex_rows* rs, uint32_t i);
KVEX_API const uint32_t* kvex_rows_part_offsets_beg(const kvex_rows* rs, uint32_t i);
KVEX_API const uint32_t* kvex_rows_part_offsets_end(const kvex_rows* rs, uint32_t i);
/* Writes one row from one value per column (a null value as KVEX_KIND_NULL,
 * bytes as KVEX_KIND_BYTES). Returns KVEX_OK; KVEX_INVALID_NUM_COLUMNS for a
 * wrong count or KVEX_INVALID_COLUMN_TYPE for a value of the wrong kind, with
 * an error record logged; KVEX_INVALID_ARGUMENT for bytes given as NULL with a
 * length, or a row too large. On failure the rows are unchanged. */
KVEX_API kvex_status kvex_rows_append(kvex_rows* rs, const kvex_col_value* values, uint64_t n);
KVEX_API kvex_row_iter kvex_rows_iter(const kvex_rows* rs);
/* Stores the next row into `out` and returns true, or returns false at the
 * end (and on every later call). Parts without rows are skipped. */
KVEX_API bool kvex_row_iter_next(kvex_row_iter* it, kvex_row* out);

/* Column c of a row. A bad index answers kind KVEX_KIND_INVALID; a null value
 * KVEX_KIND_NULL. The typed functions answer only for their own kind and give
 * 0, false, {0, 0} or {NULL, 0} otherwise; they never convert. */
KVEX_API kvex_col_value kvex_row_col(const kvex_row* row, uint32_t c);
KVEX_API bool kvex_row_col_is_null(const kvex_row* row, uint32_t c);
KVEX_API bool kvex_row_col_bool(const kvex_row* row, uint32_t c);
KVEX_API int64_t kvex_row_col_int(const kvex_row* row, uint32_t c);
KVEX_API uint64_t kvex_row_col_uint(const kvex_row* row, uint32_t c);
KVEX_API double kvex_row_col_float(const kvex_row* row, uint32_t c);
KVEX_API kvex_ipair kvex_row_col_ipair(const kvex_row* row, uint32_t c);
KVEX_API kvex_upair kvex_row_col_upair(const kvex_row* row, uint32_t c);
KVEX_API kvex_fpair kvex_row_col_fpair(const kvex_row* row, uint32_t c);
KVEX_API kvex_bslice kvex_row_col_bslice(const kvex_row* row, uint32_t c);

/* ---- Table schemas ----------------------------------------------------- */

typedef struct kvex_table_schema kvex_table_schema;

/* The table's name and cubing function text, NUL-terminated, owned by `s`. */
KVEX_API const char* kvex_table_schema_name(const kvex_table_schema* s);
KVEX_API const kvex_row_type* kvex_table_schema_row_type(const kvex_table_schema* s);
KVEX_API const char* kvex_table_schema_cubef(const kvex_table_schema* s);
/* One weight per column, in column order; owned by `s`. */
KVEX_API const double* kvex_table_schema_weights(const kvex_table_schema* s);
/* NULL does nothing. */
KVEX_API void kvex_table_schema_destroy(kvex_table_schema* s);

/* ---- Errors of the functions below ------------------------------------- */

/* The message of the last call on this thread that failed (a status other
 * than KVEX_OK, or NULL where an object was expected), "" when there was
 * none. Every function of the schema-building and session sections sets it
 * when it fails; kvex_session_status sets it to the state's reason. The text
 * is owned by the library and stays valid until the next call on the same
 * thread that sets it. */
KVEX_API const char* kvex_last_error(void);

/* Frees a string the library handed out (kvex_table_schema_to_json); NULL
 * does nothing. */
KVEX_API void kvex_string_destroy(char* s);

/* ---- Building schemas -------------------------------------------------- */

/* A schema for table `name` with columns named `col_names` of the types
 * `col_types` ("i64", "f64", "tsrange", ...), the cubing function "1" and
 * weight 1.0 for every column. On KVEX_OK *out is the caller's. Failures:
 * KVEX_INVALID_ARGUMENT (NULL pointers), KVEX_INVALID_COLUMN_TYPE (a type
 * text that does not parse), KVEX_INVALID_ROW_TYPE (too many columns or a
 * row too large), KVEX_INVALID_SCHEMA (a column a table cannot store). */
KVEX_API kvex_status kvex_table_schema_new(const char* name, const char* const* col_names, const char* const* col_types,
                                           uint32_t n, kvex_table_schema** out);
/* Replaces the cubing function; KVEX_INVALID_CUBEF leaves `s` as it was. */
KVEX_API kvex_status kvex_table_schema_set_cubef(kvex_table_schema* s, const char* text);
/* Replaces the weights: exactly one per column, none below zero;
 * KVEX_INVALID_COLUMN_WEIGHTS leaves `s` as it was. */
KVEX_API kvex_status kvex_table_schema_set_weights(kvex_table_schema* s, const double* weights, uint32_t n);
/* A schema from its JSON document, given as text or as a file path.
 * KVEX_INVALID_SCHEMA for a document that is not a valid schema;
 * KVEX_IO_ERROR for a file that cannot be read. */
KVEX_API kvex_status kvex_table_schema_from_json(const char* json, kvex_table_schema** out);
KVEX_API kvex_status kvex_table_schema_load(const char* path, kvex_table_schema** out);
/* The schema's JSON document, freed with kvex_string_destroy. */
KVEX_API char* kvex_table_schema_to_json(const kvex_table_schema* s);
/* An empty rows object of the table's row type, ready for kvex_rows_append
 * and kvex_session_insert; freed with kvex_rows_destroy. */
KVEX_API kvex_rows* kvex_rows_new(const kvex_table_schema* s);

/* ---- Schema lists ------------------------------------------------------ */

typedef struct kvex_schema_list kvex_schema_list;

KVEX_API uint64_t kvex_schema_list_len(const kvex_schema_list* l);
/* Schema i, owned by `l`; NULL (and "Invalid index: N" logged) for a bad index. */
KVEX_API const kvex_table_schema* kvex_schema_list_elem(const kvex_schema_list* l, uint32_t i);
/* NULL does nothing. */
KVEX_API void kvex_schema_list_destroy(kvex_schema_list* l);

/* ---- Sessions ---------------------------------------------------------- */

/* A session talks to one cluster: it reads the cluster's layout from the
 * coordination service named by the connect string ("host:port,...", with
 * an optional chroot "/path"), keeps it current, and sends data operations
 * to every live node. Every session function blocks until the session has
 * answered. Calls on one session from several threads are safe and run at
 * once (up to 8 data operations, each on connections of its own); only
 * kvex_session_destroy needs exclusive use.
 *
 * A session keeps serving: while the coordination service cannot be reached
 * it goes on with its last view of the cluster and connects the service
 * anew, with backoff, for as long as it lives; a range query whose exchange
 * failed, or that a change of the cluster interrupted, is run once more on
 * a fresh view (inserts never are: they may have taken effect in part); and
 * every call is bounded by the call timeout. */

typedef struct kvex_session_config kvex_session_config;
typedef struct kvex_session kvex_session;

/* When the cluster counts as usable. */
enum {
  KVEX_LIVENESS_EVERY_SHARD_COVERED = 0, /* every shard held by a live node (the default) */
  KVEX_LIVENESS_ALL_NODES_LIVE = 1       /* every node live */
};

/* What kvex_session_status answers. */
typedef uint32_t kvex_session_state;

enum {
  KVEX_SESSION_CONNECTED = 0,
  KVEX_SESSION_DISCONNECTED = 1,      /* not (yet, or no longer) connected to the nodes */
  KVEX_SESSION_COORDINATOR_ERROR = 2, /* the coordination service failed; the session has ended */
  KVEX_SESSION_ENDED = 3              /* stopped */
};

/* A configuration for the connect string (copied); NULL for a NULL string.
 * A malformed string is reported by the session it starts, through its
 * status. */
KVEX_API kvex_session_config* kvex_session_config_new(const char* connect_string);
/* One of the KVEX_LIVENESS_* rules; KVEX_INVALID_ARGUMENT for another value. */
KVEX_API kvex_status kvex_session_config_set_liveness(kvex_session_config* cfg, uint32_t rule);
/* The longest silence of a node answering (default 120 s) and the longest a
 * call may take, its wait for its turn included (default 300 s), in seconds;
 * a call past it fails with KVEX_CLUSTER_UNAVAILABLE (kvex_last_error says
 * it timed out). Both must be above 0; KVEX_INVALID_ARGUMENT otherwise. */
KVEX_API kvex_status kvex_session_config_set_timeouts(kvex_session_config* cfg, double response_seconds,
                                                      double call_seconds);
/* For ZooKeeper servers given with "tcp+tls://": the PEM file of the
 * certificates to trust (NULL or "": the system's trust store), and a client
 * certificate chain and its key (PEM) for servers that ask for one (both or
 * neither). The server's certificate is always checked, and so is its name
 * or address; a server that fails the check is never reached over plain TCP.
 * Files are read when the session connects, and a file that cannot be read
 * fails the session naming it. KVEX_INVALID_ARGUMENT for a certificate
 * without its key or the other way round. */
KVEX_API kvex_status kvex_session_config_set_zk_tls(kvex_session_config* cfg, const char* ca_file,
                                                    const char* cert_file, const char* key_file);
/* Credentials sent to ZooKeeper on every connection, before any request
 * (ZooKeeper's "addauth"): a scheme the servers know, usually "digest", and
 * its credentials, for "digest" "user:password". They replace any given
 * before; a NULL or "" scheme removes them. Copied, held only in memory that
 * is wiped when the configuration (and each session started from it) goes,
 * and never logged or shown. A server that refuses them ends the session
 * (KVEX_SESSION_COORDINATOR_ERROR, the status naming the scheme and a
 * digest's user, never the password). A wrong digest password is not
 * refused by the server: the nodes its ACLs protect fail with "not
 * authorized". KVEX_INVALID_ARGUMENT for a scheme with NULL credentials. */
KVEX_API kvex_status kvex_session_config_set_zk_auth(kvex_session_config* cfg, const char* scheme,
                                                     const char* credentials);
/* The ACL of the schema nodes (tables) the session creates, in ZooKeeper's
 * "scheme:id:perms[,scheme:id:perms...]" form, perms from the letters
 * c, d, r, w, a: "auth::cdrwa,world:anyone:r" gives the creator's
 * authenticated ids every permission and everyone else read. Other
 * sessions must be able to read a schema to use its table. NULL or "":
 * world:anyone with every permission (the default). KVEX_INVALID_ARGUMENT,
 * naming the entry, for a text that does not parse. */
KVEX_API kvex_status kvex_session_config_set_schema_acl(kvex_session_config* cfg, const char* acl);
/* NULL does nothing. */
KVEX_API void kvex_session_config_destroy(kvex_session_config* cfg);

/* Starts a session from a copy of `cfg` and returns at once; the session
 * connects in the background. NULL (with kvex_last_error) if it cannot
 * start. Free with kvex_session_destroy. */
KVEX_API kvex_session* kvex_session_start(const kvex_session_config* cfg);
/* The session's state, as the session last published it: at once, whatever
 * the session is doing. kvex_last_error then gives the state's reason, ""
 * when there is none: for KVEX_SESSION_COORDINATOR_ERROR what failed; for
 * KVEX_SESSION_DISCONNECTED why the cluster cannot be used (or, while the
 * session is still connecting to ZooKeeper, why each server tried so far
 * did not answer); for KVEX_SESSION_CONNECTED and KVEX_SESSION_DISCONNECTED
 * also, while ZooKeeper holds a value the session cannot use (a cluster
 * size that is no positive number), that the session serves from its last
 * good view of the cluster, and why. For a NULL session KVEX_SESSION_ENDED,
 * and kvex_last_error says the argument is a null pointer. */
KVEX_API kvex_session_state kvex_session_status(const kvex_session* s);
/* What the session has counted so far, as one JSON object (its keys are
 * listed in the README): commands by kind and outcome with latencies, rows
 * and bytes, each node's exchanges, connection sets, reloads of the
 * cluster's view, the coordination service's disconnects and expiries, and
 * the time spent in each state. At once, whatever the session is doing.
 * Freed with kvex_string_destroy; NULL (with kvex_last_error) for NULL. */
KVEX_API char* kvex_session_metrics_json(const kvex_session* s);

/* The whole cause of the last call on `s` that failed (on any thread): every
 * frame of the session's report, newest first, joined by " - ", such as
 * "Connection closed - the session failed: Coordinator service unreachable
 * - empty connect string" where kvex_last_error gave "Connection closed"
 * alone; for a failure that has no more cause than its message (a table
 * that exists, a NULL argument), that message. "" while no call on `s` has
 * failed. The string is the caller's: free it with kvex_string_destroy.
 * NULL (with kvex_last_error) for a NULL session or when out of memory. */
KVEX_API char* kvex_session_last_report(const kvex_session* s);

/* The failures the calls below share: KVEX_SESSION_STOPPED once the session
 * has ended, KVEX_INVALID_ARGUMENT for NULL pointers (a NULL session among
 * them), KVEX_SESSION_FAILED for an internal failure. Out-parameters are set
 * only on KVEX_OK. Each failure's whole cause is kept for
 * kvex_session_last_report. */

/* The live nodes' addresses, in node order. */
KVEX_API kvex_status kvex_session_list_nodes(const kvex_session* s, kvex_str_vec** out);
/* The schemas of every table. */
KVEX_API kvex_status kvex_session_list_tables(const kvex_session* s, kvex_schema_list** out);
/* The schema of one table; KVEX_TABLE_NOT_FOUND if there is none. */
KVEX_API kvex_status kvex_session_table_schema(const kvex_session* s, const char* table, kvex_table_schema** out);
/* KVEX_TABLE_EXISTS if a table of that name exists, KVEX_CREATE_FAILED if
 * the coordination service refused or failed. The session's table list
 * follows shortly after. */
KVEX_API kvex_status kvex_session_create_table(const kvex_session* s, const kvex_table_schema* schema);
/* KVEX_TABLE_NOT_FOUND if there is no such table, KVEX_DROP_FAILED if the
 * coordination service refused or failed. */
KVEX_API kvex_status kvex_session_drop_table(const kvex_session* s, const char* table);
/* The rows of `table` inside any of `num_boxes` boxes. Each box is `dims`
 * (lower, upper) pairs of doubles, one per dimension, back to back in
 * `bounds` (2 * dims * num_boxes values). Never NULL: a failed query is a
 * failed result whose message is the server's or the session's error (for a
 * NULL session, "Invalid argument: null session"). */
KVEX_API kvex_result* kvex_session_range_query(const kvex_session* s, const char* table, const double* bounds,
                                               uint32_t dims, uint64_t num_boxes);
/* Inserts every row of `rows` into `table` and stores the count the nodes
 * report in *inserted (may be NULL). The rows must have the table's row type
 * (make them with kvex_rows_new from the table's schema):
 * KVEX_TABLE_NOT_FOUND, KVEX_INVALID_ROW_TYPE, KVEX_INSERT_FAILED,
 * KVEX_CLUSTER_UNAVAILABLE (the cluster is not usable now). */
KVEX_API kvex_status kvex_session_insert(const kvex_session* s, const char* table, const kvex_rows* rows,
                                         uint64_t* inserted);
/* The rows of `table` inside any of `num_boxes` boxes (given as for
 * kvex_session_range_query), as an Arrow C stream filled into *out: its
 * schema is the table's columns (as one struct type, a field a column), and
 * each get_next gives the next batch of at most `batch_rows` rows (0: 65536)
 * while the nodes' answers arrive. A node is read only as fast as batches
 * are taken, so memory stays bounded by the batches, whatever the result's
 * size. get_next blocks until a batch is there; the end is a released
 * array. A failure (a node that fails or hangs up, a change of the cluster,
 * an unknown table) is a non-zero errno code from get_schema or get_next:
 * ETIMEDOUT for a time limit, EINVAL for an unknown table or boxes the
 * table refuses, EIO for the rest; get_last_error then says why and how
 * many rows had been delivered. A scan never ends cleanly with rows
 * missing. Releasing the stream ends the scan at once, wherever it is; the
 * session goes on serving. A node's silence is bounded by the session's
 * response timeout; the whole scan is not bounded by its call timeout.
 * KVEX_INVALID_ARGUMENT for NULL pointers or too many boxes (*out is left
 * as it was); every other failure comes through the stream. */
KVEX_API kvex_status kvex_session_scan(const kvex_session* s, const char* table, const double* bounds, uint32_t dims,
                                       uint64_t num_boxes, uint64_t batch_rows, struct ArrowArrayStream* out);
/* ---- Cluster events -------------------------------------------------------
 *
 * What the session hears of the cluster while it runs, once each and in the
 * order it happened: the coordination service (ZooKeeper) suspended, back on
 * the same ZooKeeper session, expired, replaced by a new ZooKeeper session;
 * a node that joined or left; coverage lost or regained under the session's
 * liveness rule; a table created, dropped, or its schema changed. An event
 * is a change: what holds when the listener is registered is not told. */

typedef uint32_t kvex_event_kind;

enum {
  KVEX_EVENT_COORDINATOR_SUSPENDED = 0,   /* the connection to ZooKeeper is lost; it may come back */
  KVEX_EVENT_COORDINATOR_RECONNECTED = 1, /* back on the same ZooKeeper session */
  KVEX_EVENT_COORDINATOR_EXPIRED = 2,     /* the ZooKeeper session expired */
  KVEX_EVENT_COORDINATOR_NEW_SESSION = 3, /* a new ZooKeeper session replaces the one lost */
  KVEX_EVENT_NODE_JOINED = 4,
  KVEX_EVENT_NODE_LEFT = 5,
  KVEX_EVENT_COVERAGE_LOST = 6,     /* the cluster fails the liveness rule: calls fail until it passes */
  KVEX_EVENT_COVERAGE_REGAINED = 7, /* it passes again */
  KVEX_EVENT_TABLE_CREATED = 8,
  KVEX_EVENT_TABLE_DROPPED = 9,
  KVEX_EVENT_SCHEMA_CHANGED = 10
};

/* One event, valid for the call it is handed to. Strings are never NULL. */
typedef struct kvex_event {
  kvex_event_kind kind;
  int64_t time_ns;          /* when the session saw it, in nanoseconds since the Unix epoch */
  int32_t node_index;       /* NODE_*: the node's index; -1 for the others */
  const char* node_address; /* NODE_*: its address; "" for the others */
  const char* table;        /* TABLE_*, SCHEMA_CHANGED: the table's name; "" for the others */
  const char* detail;       /* the rule that fails (COVERAGE_LOST), the ZooKeeper session
                               (COORDINATOR_*), ...; "" when there is nothing more to say */
  uint64_t missed;          /* events this listener lost just before this one (see below) */
} kvex_event;

typedef void (*kvex_event_fn)(const kvex_event* event, void* user_data);
typedef struct kvex_event_listener kvex_event_listener;

/* Registers `fn`, called with each event from now on, and `user_data`.
 *
 * `fn` runs on a thread of the listener's own, one per listener, never one
 * of the session's: one call at a time, in order. It may call any kvex
 * function, the blocking calls on this session among them, and may take as
 * long as it likes: the session never waits for it. Meanwhile events queue
 * for it, up to 1024; an event that finds the queue full is lost, and the
 * next one handed to `fn` says in `missed` how many were lost just before
 * it (kvex_event_listener_missed counts them all). Once the session has
 * ended, the events queued are still handed over, and then no more come.
 * NULL (with kvex_last_error) for a NULL session or function. */
KVEX_API kvex_event_listener* kvex_session_on_event(const kvex_session* s, kvex_event_fn fn, void* user_data);
/* Events the listener has lost because its queue was full; 0 for NULL. */
KVEX_API uint64_t kvex_event_listener_missed(const kvex_event_listener* l);
/* Unregisters and frees the listener: when it returns, `fn` is not running
 * and is not called again. Called from within `fn` itself it does not wait
 * for that call, which is the last. NULL does nothing. The listener may
 * outlive its session, and must be destroyed all the same. */
KVEX_API void kvex_event_listener_destroy(kvex_event_listener* l);

/* Asks the session to end and returns at once; later calls answer
 * KVEX_SESSION_STOPPED. NULL does nothing but set kvex_last_error. */
KVEX_API void kvex_session_stop(const kvex_session* s);
/* Frees the handle; the session ends once it is stopped or freed. NULL does
 * nothing. */
KVEX_API void kvex_session_destroy(kvex_session* s);

#ifdef __cplusplus
}
#endif

#endif /* KVEX_H */
