/* Checks the row type, string vector, status and logger functions of kvex.h
 * from plain C. Log records are captured by sending standard error to a file. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "fixtures.h"
#include "kvex.h"

/* Runs the test functions in a fixed order: they build objects with the fixture helpers, read them
   back through the kvex functions and compare the answers with expected values kept beside them.
   The captured log file is state they share, together with the read offset that take_log keeps.
   Tests that count records therefore need the log drained first, which is why several end by
   discarding it. test_row_type has to run first, because it checks that nothing is logged before
   it starts the logger the later log checks rely on. */
static char log_path[] = "/tmp/kvex_c_api_test_XXXXXX";

/* Everything written to the log since the last call. */
static char* take_log(void) {
  /* The offset survives between calls and marks how far the file has been read. If the file had
     100 bytes at the last call and has 160 now, this call returns the 60 new ones. */
  static long consumed = 0;
  /* The file is read through a second handle, which sees only what has left the buffer of stderr. */
  fflush(stderr);
  FILE* f = fopen(log_path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long end = ftell(f);
  long n = end - consumed;
  /* The extra byte holds the terminator, so a log with nothing new comes back as an empty string,
     while NULL means the file could not be opened. The caller frees the buffer. */
  char* buf = malloc((size_t)n + 1);
  fseek(f, consumed, SEEK_SET);
  size_t got = fread(buf, 1, (size_t)n, f);
  /* Ends the string after the bytes really read, so a short read leaves no uninitialised tail. */
  buf[got] = 0;
  fclose(f);
  consumed = end;
  return buf;
}

/* Counts matches that do not overlap, since p jumps past each one: "aa" occurs twice in "aaaa".
   The needle must not be empty, or p would never move on. */
static int count(const char* hay, const char* needle) {
  int c = 0;
  for (const char* p = hay; (p = strstr(p, needle)) != NULL; p += strlen(needle)) ++c;
  return c;
}

static void test_row_type(void) {
  /* The type names are given as aliases: "int64" and "varchar" must come back below as "i64" and
     "text". */
  const char* names[] = {"flag", "big", "label"};
  const char* types[] = {"bool", "int64", "varchar"};
  const bool nullable[] = {false, true, false};
  kvex_row_type* rt = fixture_row_type("t", names, types, nullable, 3);
  CHECK(rt != NULL);
  if (!rt) return;

  CHECK(kvex_row_type_num_cols(rt) == 3);
  /* The columns take 1 + 8 + 8 = 17 bytes, and the row is padded to the next multiple of its
     alignment 4, which is 20. */
  CHECK(kvex_row_type_row_size(rt) == 20);
  CHECK(kvex_row_type_unaligned_size(rt) == 17);
  CHECK(kvex_row_type_alignment(rt) == 4);

  /* Columns are packed without gaps: the 8-byte integer starts at 1, right after the bool, and the
     label at 9. Padding appears only at the end of the row. */
  const uint16_t offsets[] = {0, 1, 9};
  const uint16_t sizes[] = {1, 8, 8};
  const kvex_phys_type phys[] = {{KVEX_KIND_BOOL, 0}, {KVEX_KIND_INT, 64}, {KVEX_KIND_BYTES, 0}};
  const char* canonical[] = {"bool", "i64", "text"};
  for (uint32_t i = 0; i < 3; ++i) {
    CHECK(str_eq(kvex_row_type_col_name(rt, i), names[i]));
    CHECK(str_eq(kvex_row_type_col_type_name(rt, i), canonical[i]));
    CHECK(kvex_row_type_col_nullable(rt, i) == nullable[i]);
    CHECK(kvex_row_type_col_offset(rt, i) == offsets[i]);
    CHECK(kvex_row_type_col_size(rt, i) == sizes[i]);
    kvex_phys_type p = kvex_row_type_col_phys_type(rt, i);
    CHECK(p.kind == phys[i].kind && p.width == phys[i].width);
  }

  /* Before the logger starts, bad indexes still answer neutrally but log nothing. */
  CHECK(kvex_row_type_col_name(rt, 3) == NULL);
  char* log = take_log();
  /* Asks for an empty string and not just for no text, so a log file that cannot be opened fails
     here as well. */
  CHECK(log && log[0] == 0);
  free(log);

  kvex_logger_init(0);
  kvex_logger_init(3); /* a second start is harmless and changes nothing */

  CHECK(kvex_row_type_col_name(rt, 3) == NULL);
  CHECK(kvex_row_type_col_type_name(rt, 3) == NULL);
  CHECK(kvex_row_type_col_nullable(rt, 3) == false);
  kvex_phys_type bad = kvex_row_type_col_phys_type(rt, 3);
  CHECK(bad.kind == KVEX_KIND_INVALID && bad.width == 0);
  CHECK(kvex_row_type_col_size(rt, 3) == 0);
  /* This index lies above the largest signed 32-bit number, 2147483647, so the log check below
     also shows that it is printed as unsigned. */
  CHECK(kvex_row_type_col_offset(rt, 4000000000u) == 0);
  log = take_log();
  CHECK(log != NULL);
  if (log) {
    /* Index 3 was used in five lookups since the logger started and 4000000000 in one, six records
       in all. The exact totals also show that the second logger start did not double the output.
       The newline in the pattern keeps 3 from matching a longer number that begins with 3. */
    CHECK(count(log, "Invalid column index: 3\n") == 5);
    CHECK(count(log, "Invalid column index: 4000000000\n") == 1);
    CHECK(count(log, "hexaplex_types::cffi") == 6);
    CHECK(count(log, "error") == 6);
  }
  free(log);
  fixture_row_type_free(rt);

  /* A row type without columns. */
  kvex_row_type* empty = fixture_row_type("e", NULL, NULL, NULL, 0);
  CHECK(empty && kvex_row_type_num_cols(empty) == 0 && kvex_row_type_row_size(empty) == 0 &&
        kvex_row_type_unaligned_size(empty) == 0);
  fixture_row_type_free(empty);
  /* Moves the read offset past this test's records, so the exact count in test_str_vec starts from
     zero. */
  free(take_log());
}

static void test_str_vec(void) {
  /* The empty item in the middle must come back as an empty string, because NULL is the answer for
     an index past the end. */
  const char* items[] = {"127.0.0.1:7001", "", "node-3"};
  kvex_str_vec* v = fixture_str_vec(items, 3);
  CHECK(kvex_str_vec_len(v) == 3);
  for (uint32_t i = 0; i < 3; ++i) CHECK(str_eq(kvex_str_vec_elem(v, i), items[i]));
  CHECK(kvex_str_vec_elem(v, 3) == NULL);
  char* log = take_log();
  /* The bracket in the pattern ties the message to the log target printed just before it. */
  CHECK(log && count(log, "kvex_core::cffi] Invalid index: 3\n") == 1);
  free(log);
  kvex_str_vec_destroy(v);
  kvex_str_vec_destroy(NULL);

  kvex_str_vec* e = fixture_str_vec(NULL, 0);
  /* In a vector without elements, index 0 is already past the end. */
  CHECK(kvex_str_vec_len(e) == 0 && kvex_str_vec_elem(e, 0) == NULL);
  kvex_str_vec_destroy(e);
  free(take_log());
}

/* Checks the mapping in both directions: each listed code gives its exact text, and other codes
   give NULL. KVEX_OK maps to an empty string, which keeps success distinct from an unknown code. */
static void test_status(void) {
  static const struct {
    uint32_t code;
    const char* text;
  } table[] = {
      {KVEX_OK, ""},
      {KVEX_INVALID_ARGUMENT, "Invalid argument"},
      {KVEX_INVALID_SCHEMA, "Invalid schema"},
      {KVEX_INVALID_NUM_COLUMNS, "Invalid number of columns"},
      {KVEX_INVALID_COLUMN_TYPE, "Invalid column type"},
      {KVEX_INVALID_ROW_TYPE, "Invalid row type"},
      {KVEX_INVALID_CUBEF, "Invalid cubing function"},
      {KVEX_INVALID_COLUMN_WEIGHTS, "Invalid column weights"},
      {KVEX_TABLE_EXISTS, "Table already exists"},
      {KVEX_TABLE_NOT_FOUND, "Table doesn't exist"},
      {KVEX_INSERT_FAILED, "Insert failed"},
      {KVEX_DELETE_FAILED, "Delete failed"},
      {KVEX_CREATE_FAILED, "Create failed"},
      {KVEX_DROP_FAILED, "Drop failed"},
      {KVEX_CLUSTER_UNAVAILABLE, "Cluster currently unavailable for requests"},
      {KVEX_SESSION_FAILED, "Session failed"},
      {KVEX_SESSION_STOPPED, "Session stopped"},
      {KVEX_IO_ERROR, "IO error"},
      {KVEX_DATABASE_NOT_FOUND, "Database doesn't exist"},
  };
  /* Indexed by status code, so codes in the table must stay below 64. */
  int known[64] = {0};
  for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
    CHECK(str_eq(kvex_status_to_str(table[i].code), table[i].text));
    known[table[i].code] = 1;
  }
  /* A new status below 64 that has a text fails here until it gets a row in the table. */
  for (uint32_t c = 0; c < 64; ++c)
    if (!known[c]) CHECK(kvex_status_to_str(c) == NULL);
  CHECK(kvex_status_to_str(99) == NULL);
  /* This is the value -1 takes when converted to uint32_t. */
  CHECK(kvex_status_to_str(0xFFFFFFFFu) == NULL);
}

/* A result is in one of two states: success has rows and a NULL error, failure has an error text
   and NULL rows. Each half of the test checks both sides of its state. */
static void test_results(void) {
  const char* names[] = {"x"};
  const char* types[] = {"i32"};
  const bool nullable[] = {false};
  /* The rows go into the result, and the test destroys just the result afterwards. */
  kvex_result* ok = fixture_result_ok(fixture_rows(names, types, nullable, 1, 1));
  CHECK(kvex_result_ok(ok));
  CHECK(kvex_result_error(ok) == NULL);
  /* Finding no rows is still success: the rows object exists and has length 0. */
  CHECK(kvex_result_rows(ok) != NULL && kvex_rows_len(kvex_result_rows(ok)) == 0);
  kvex_result_destroy(ok);

  kvex_result* bad = fixture_result_error("Runtime error: Memory quota exceeded");
  CHECK(!kvex_result_ok(bad));
  CHECK(kvex_result_rows(bad) == NULL);
  CHECK(str_eq(kvex_result_error(bad), "Runtime error: Memory quota exceeded"));
  kvex_result_destroy(bad);
  /* These calls pass by returning, as destroying NULL has to do nothing. */
  kvex_result_destroy(NULL);
  kvex_rows_destroy(NULL);
  kvex_table_schema_destroy(NULL);
}

/* The cast keeps the two's complement bits, so -7 travels in w0 as 18446744073709551609. */
static kvex_col_value val_int(int64_t v) {
  kvex_col_value c = {KVEX_KIND_INT, (uint64_t)v, 0};
  return c;
}
static kvex_col_value val_uint(uint64_t v) {
  kvex_col_value c = {KVEX_KIND_UINT, v, 0};
  return c;
}
/* Copies the bit pattern of the double into w0. A cast would convert the number instead and turn
   1.5 into 1. */
static kvex_col_value val_float(double v) {
  kvex_col_value c = {KVEX_KIND_FLOAT, 0, 0};
  memcpy(&c.w0, &v, sizeof v);
  return c;
}
/* Both halves travel as doubles, the first in w0 and the second in w1, even when the column is
   declared "f32range". */
static kvex_col_value val_fpair(double a, double b) {
  kvex_col_value c = {KVEX_KIND_FPAIR, 0, 0};
  memcpy(&c.w0, &a, sizeof a);
  memcpy(&c.w1, &b, sizeof b);
  return c;
}
/* The value borrows the string: w0 holds its address and w1 its length without the terminator, so
   the string must outlive the value's use. */
static kvex_col_value val_bytes(const char* s) {
  kvex_col_value c = {KVEX_KIND_BYTES, (uint64_t)(uintptr_t)s, strlen(s)};
  return c;
}
static kvex_col_value val_null(void) {
  kvex_col_value c = {KVEX_KIND_NULL, 0, 0};
  return c;
}

/* The columns the row tests use: every kind once. */
enum { C_ID, C_LABEL, C_SCORE, C_FLAG, C_SPAN, C_USPAN, C_FSPAN, NUM_COLS };
/* The three arrays are indexed by the constants above, so a new column needs an entry at the same
   position in each, plus a value in append_mixed. Only the score may be null. */
static const char* mixed_names[] = {"id", "label", "score", "flag", "span", "uspan", "fspan"};
static const char* mixed_types[] = {"u32", "text", "f64", "bool", "i64range", "u16range", "f32range"};
static const bool mixed_nullable[] = {false, false, true, false, false, false, false};

/* Derives the values from id, so the readers can recompute them without a second table. For id 2
   the score is 3.0 unless nulled, the flag false, and the pairs are (-2, 2), (2, 3) and (0.5,
   2.25). */
static kvex_status append_mixed(kvex_rows* rs, uint32_t id, const char* label, int score_null) {
  kvex_col_value v[NUM_COLS];
  v[C_ID] = val_uint(id);
  v[C_LABEL] = val_bytes(label);
  v[C_SCORE] = score_null ? val_null() : val_float(id * 1.5);
  v[C_FLAG].kind = KVEX_KIND_BOOL;
  v[C_FLAG].w0 = id % 2;
  v[C_FLAG].w1 = 0;
  v[C_SPAN].kind = KVEX_KIND_IPAIR;
  /* Widening comes before the negation. Negating the unsigned 32-bit id directly would wrap, and
     id 1 would give 4294967295 instead of -1. */
  v[C_SPAN].w0 = (uint64_t)(-(int64_t)id);
  v[C_SPAN].w1 = id;
  v[C_USPAN].kind = KVEX_KIND_UPAIR;
  v[C_USPAN].w0 = id;
  v[C_USPAN].w1 = id + 1;
  /* Both halves are exact in 32-bit floats for the small ids used here, so the tests can compare
     them with == after storage. */
  v[C_FSPAN] = val_fpair(0.5, id + 0.25);
  return kvex_rows_append(rs, v, NUM_COLS);
}

static void test_iteration(void) {
  /* Three parts, the first and the middle one empty; rows land in the last
   * part of each object before they are joined: [empty, rows 0-1, empty, row 2]. */
  kvex_rows* rs = fixture_rows(mixed_names, mixed_types, mixed_nullable, NUM_COLS, 2);
  kvex_rows* more = fixture_rows(mixed_names, mixed_types, mixed_nullable, NUM_COLS, 2);
  CHECK(rs && more);
  if (!rs || !more) return;
  CHECK(append_mixed(rs, 0, "zero", 0) == KVEX_OK);
  CHECK(append_mixed(rs, 1, "one", 1) == KVEX_OK);
  CHECK(append_mixed(more, 2, "", 0) == KVEX_OK);
  /* From here on the test works through rs alone and does not destroy more separately. */
  fixture_rows_merge(rs, more);
  CHECK(kvex_rows_num_parts(rs) == 4);
  CHECK(kvex_rows_len(rs) == 3);

  /* Variable-length rows have offsets in every part, also in empty ones. */
  for (uint32_t p = 0; p < 4; ++p) {
    const uint32_t* ob = kvex_rows_part_offsets_beg(rs, p);
    const uint32_t* oe = kvex_rows_part_offsets_end(rs, p);
    CHECK(ob != NULL && oe != NULL);
    CHECK(kvex_rows_part_data_beg(rs, p) != NULL && kvex_rows_part_data_end(rs, p) != NULL);
    /* An empty part is shown by equal begin and end pointers, not by NULL. NULL is kept for a part
       index out of range, as checked below for part 4. */
    if (p == 0 || p == 2) CHECK(ob == oe && kvex_rows_part_data_beg(rs, p) == kvex_rows_part_data_end(rs, p));
  }
  /* Offsets hold one entry per row, so the pointer difference is the row count of the part. They
     count from the start of that part's own data, which makes the first one 0. */
  CHECK(kvex_rows_part_offsets_end(rs, 1) - kvex_rows_part_offsets_beg(rs, 1) == 2);
  CHECK(kvex_rows_part_offsets_beg(rs, 1)[0] == 0);
  CHECK(kvex_rows_part_data_beg(rs, 4) == NULL && kvex_rows_part_data_end(rs, 4) == NULL);
  CHECK(kvex_rows_part_offsets_beg(rs, 4) == NULL && kvex_rows_part_offsets_end(rs, 4) == NULL);

  const kvex_row_type* rt = kvex_rows_type(rs);
  CHECK(kvex_row_type_num_cols(rt) == NUM_COLS);
  const char* labels[] = {"zero", "one", ""};
  kvex_row_iter it = kvex_rows_iter(rs);
  CHECK(it.part == 0 && it.row == 0 && it.rows == rs);
  kvex_row row;
  /* Doubles as the expected id, because the rows were appended with ids 0, 1 and 2 and joining
     keeps that order. */
  uint64_t seen = 0;
  while (kvex_row_iter_next(&it, &row)) {
    uint32_t id = (uint32_t)seen;
    CHECK(row.rtype == rt);
    /* A row runs from its offset to the next one, the last to the part's end. */
    CHECK(row.len >= kvex_row_type_row_size(rt) + strlen(labels[id]));
    CHECK(kvex_row_col_uint(&row, C_ID) == id);
    CHECK(kvex_row_col_int(&row, C_ID) == 0); /* "u32" is not an Int */
    kvex_bslice label = kvex_row_col_bslice(&row, C_LABEL);
    /* The length is tested first so that memcmp is not called for the empty label of row 2. */
    CHECK(label.len == strlen(labels[id]) && (label.len == 0 || memcmp(label.ptr, labels[id], label.len) == 0));
    /* The slice points into the row's own bytes and is no copy, so it must not be used once the
       rows are destroyed. */
    CHECK(label.ptr >= row.data && label.ptr + label.len <= row.data + row.len);
    CHECK(kvex_row_col_is_null(&row, C_SCORE) == (id == 1));
    /* Row 0 stores a real 0.0 and row 1 a null, and both read as 0.0. Only the null check and the
       kind tell them apart. */
    CHECK(kvex_row_col_float(&row, C_SCORE) == (id == 1 ? 0.0 : id * 1.5));
    CHECK(kvex_row_col(&row, C_SCORE).kind == (id == 1 ? KVEX_KIND_NULL : KVEX_KIND_FLOAT));
    CHECK(kvex_row_col_bool(&row, C_FLAG) == (id % 2 == 1));
    kvex_ipair ip = kvex_row_col_ipair(&row, C_SPAN);
    CHECK(ip.first == -(int64_t)id && ip.second == (int64_t)id);
    kvex_upair up = kvex_row_col_upair(&row, C_USPAN);
    CHECK(up.first == id && up.second == id + 1);
    kvex_fpair fp = kvex_row_col_fpair(&row, C_FSPAN);
    CHECK(fp.first == 0.5 && fp.second == id + 0.25);
    ++seen;
  }
  CHECK(seen == kvex_rows_len(rs));
  /* Exhausted stays exhausted, and the part index stays past the last part. */
  CHECK(!kvex_row_iter_next(&it, &row) && !kvex_row_iter_next(&it, &row));
  CHECK(it.part == 4);
  /* An iterator without rows must end at once and not follow the NULL pointer. */
  kvex_row_iter null_it = {0, 0, NULL};
  CHECK(!kvex_row_iter_next(&null_it, &row));

  kvex_rows_destroy(rs);
  free(take_log());
}

/* Tries each reader on each column of a single row. With id 3 the numbers are non-zero and the
   flag is true, so a zero answer from a reader of the wrong kind cannot be the stored value by
   chance. */
static void test_typed_access(void) {
  kvex_rows* rs = fixture_rows(mixed_names, mixed_types, mixed_nullable, NUM_COLS, 1);
  CHECK(rs != NULL);
  if (!rs) return;
  CHECK(append_mixed(rs, 3, "three", 0) == KVEX_OK);
  kvex_row_iter it = kvex_rows_iter(rs);
  kvex_row row;
  CHECK(kvex_row_iter_next(&it, &row));

  /* Each typed reader answers for its own kind only; the kind column of
   * kvex_row_col says which one that is. Column NUM_COLS is past the end. */
  static const kvex_col_kind kinds[NUM_COLS + 1] = {KVEX_KIND_UINT,  KVEX_KIND_BYTES,  KVEX_KIND_FLOAT,
                                                    KVEX_KIND_BOOL,  KVEX_KIND_IPAIR,  KVEX_KIND_UPAIR,
                                                    KVEX_KIND_FPAIR, KVEX_KIND_INVALID};
  for (uint32_t c = 0; c <= NUM_COLS; ++c) {
    kvex_col_value v = kvex_row_col(&row, c);
    CHECK(v.kind == kinds[c]);
    if (kinds[c] != KVEX_KIND_UINT) CHECK(kvex_row_col_uint(&row, c) == 0);
    /* No column here has the Int kind, so this check runs in each round, also for the unsigned id. */
    if (kinds[c] != KVEX_KIND_INT) CHECK(kvex_row_col_int(&row, c) == 0);
    if (kinds[c] != KVEX_KIND_FLOAT) CHECK(kvex_row_col_float(&row, c) == 0.0);
    if (kinds[c] != KVEX_KIND_BOOL) CHECK(!kvex_row_col_bool(&row, c));
    if (kinds[c] != KVEX_KIND_BYTES) {
      kvex_bslice b = kvex_row_col_bslice(&row, c);
      CHECK(b.ptr == NULL && b.len == 0);
    }
    if (kinds[c] != KVEX_KIND_IPAIR) {
      kvex_ipair p = kvex_row_col_ipair(&row, c);
      CHECK(p.first == 0 && p.second == 0);
    }
    if (kinds[c] != KVEX_KIND_UPAIR) {
      kvex_upair p = kvex_row_col_upair(&row, c);
      CHECK(p.first == 0 && p.second == 0);
    }
    if (kinds[c] != KVEX_KIND_FPAIR) {
      kvex_fpair p = kvex_row_col_fpair(&row, c);
      CHECK(p.first == 0.0 && p.second == 0.0);
    }
    /* The score was stored as 4.5, so no column is null, and a column past the end does not count
       as null either. */
    CHECK(!kvex_row_col_is_null(&row, c));
  }
  kvex_col_value past = kvex_row_col(&row, 4000000000u);
  CHECK(past.kind == KVEX_KIND_INVALID && past.w0 == 0);
  kvex_col_value label = kvex_row_col(&row, C_LABEL);
  /* For bytes, w0 carries the address and w1 the length, 5 for "three" without a terminator. */
  CHECK(label.w1 == 5 && memcmp((const void*)(uintptr_t)label.w0, "three", 5) == 0);
  /* Bad column indexes are answered without a log record. */
  char* log = take_log();
  CHECK(log && log[0] == 0);
  free(log);
  kvex_rows_destroy(rs);
}

static void test_append(void) {
  const char* names[] = {"a", "b"};
  const char* types[] = {"i32", "u8"};
  const bool nullable[] = {false, true};
  kvex_rows* rs = fixture_rows(names, types, nullable, 2, 1);
  CHECK(rs != NULL);
  if (!rs) return;
  /* With fixed-width columns alone, rows need no offsets, so both pointers are NULL even though
     the part exists. In test_iteration the text column brings them in. */
  CHECK(kvex_rows_part_offsets_beg(rs, 0) == NULL && kvex_rows_part_offsets_end(rs, 0) == NULL);
  kvex_col_value good[] = {val_int(-7), val_null()};
  CHECK(kvex_rows_append(rs, good, 2) == KVEX_OK);
  kvex_col_value good2[] = {val_int(9), val_uint(200)};
  CHECK(kvex_rows_append(rs, good2, 2) == KVEX_OK);
  CHECK(kvex_rows_len(rs) == 2);
  CHECK(kvex_rows_part_data_end(rs, 0) - kvex_rows_part_data_beg(rs, 0) ==
        2 * kvex_row_type_row_size(kvex_rows_type(rs)));
  /* Clears the log so that each refusal below can be checked for exactly one new record. */
  free(take_log());

  /* Refusals leave the rows as they were and log one record each. */
  static const struct {
    /* Has room for one value more than the table has columns, for the case with too many. Only the
       first n are passed on. */
    kvex_col_value v[3];
    uint64_t n;
    kvex_status status;
    const char* record;
  } refused[] = {
      {{{KVEX_KIND_INT, 1, 0}}, 1, KVEX_INVALID_NUM_COLUMNS, "Invalid number of columns (expected 2, got 1)"},
      {{{KVEX_KIND_INT, 1, 0}, {KVEX_KIND_NULL, 0, 0}, {KVEX_KIND_NULL, 0, 0}},
       3,
       KVEX_INVALID_NUM_COLUMNS,
       "Invalid number of columns (expected 2, got 3)"},
      {{{KVEX_KIND_UINT, 1, 0}, {KVEX_KIND_NULL, 0, 0}},
       2,
       KVEX_INVALID_COLUMN_TYPE,
       "Invalid type Uint for column (a: i32)"},
      {{{KVEX_KIND_NULL, 0, 0}, {KVEX_KIND_NULL, 0, 0}},
       2,
       KVEX_INVALID_COLUMN_TYPE,
       "Invalid type Null for column (a: i32)"},
  };
  for (size_t k = 0; k < sizeof refused / sizeof refused[0]; ++k) {
    /* No value is converted: an unsigned 1 is refused for "i32" although it would fit. Null is
       refused for the first column because only the second is nullable. */
    CHECK(kvex_rows_append(rs, refused[k].v, refused[k].n) == refused[k].status);
    CHECK(kvex_rows_len(rs) == 2);
    char* log = take_log();
    CHECK(log && count(log, refused[k].record) == 1 && count(log, "kvex_core::cffi") == 1);
    if (log && count(log, refused[k].record) != 1) printf("  case %zu logged: %s\n", k, log);
    free(log);
  }

  /* The appended row is the last one iteration yields. */
  kvex_row_iter it = kvex_rows_iter(rs);
  kvex_row row, last;
  uint64_t n = 0;
  while (kvex_row_iter_next(&it, &row)) {
    /* Copies the row structure but not its bytes, so last must be read before rs is destroyed. */
    last = row;
    ++n;
  }
  CHECK(n == 2);
  CHECK(kvex_row_col_int(&last, 0) == 9 && kvex_row_col_uint(&last, 1) == 200);
  kvex_rows_destroy(rs);

  /* Without columns, stray bytes make no rows and nothing divides by zero. */
  kvex_rows* none = fixture_rows_without_columns(16);
  CHECK(kvex_rows_len(none) == 0);
  kvex_row_iter ni = kvex_rows_iter(none);
  CHECK(!kvex_row_iter_next(&ni, &row));
  /* Appending zero values to rows without columns succeeds, yet the length stays 0. */
  CHECK(kvex_rows_append(none, NULL, 0) == KVEX_OK);
  CHECK(kvex_rows_len(none) == 0);
  kvex_rows_destroy(none);
  free(take_log());
}

int main(void) {
  /* mkstemp writes the final name into log_path, which must therefore be a writable array.
     take_log later opens the file by that name. */
  int fd = mkstemp(log_path);
  if (fd < 0 || !freopen(log_path, "w", stderr)) {
    /* Goes to standard output, since a failed freopen leaves stderr closed. */
    printf("cannot capture standard error\n");
    return 2;
  }
  test_row_type();
  test_str_vec();
  test_status();
  test_results();
  test_iteration();
  test_typed_access();
  test_append();
  /* Must follow the last test, because take_log opens the file anew by name at each call. */
  remove(log_path);
  return check_report();
}
