/* Checks the row type, string vector, status and logger functions of kvex.h
 * from plain C. Log records are captured by sending standard error to a file. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fixtures.h"
#include "kvex.h"

static int passed, failed;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (cond) {                                                       \
      ++passed;                                                       \
    } else {                                                          \
      ++failed;                                                       \
      printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond);        \
    }                                                                 \
  } while (0)

static int str_eq(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

static char log_path[] = "/tmp/kvex_c_api_test_XXXXXX";

/* Everything written to the log since the last call. */
static char* take_log(void) {
  static long consumed = 0;
  fflush(stderr);
  FILE* f = fopen(log_path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long end = ftell(f);
  long n = end - consumed;
  char* buf = malloc((size_t)n + 1);
  fseek(f, consumed, SEEK_SET);
  size_t got = fread(buf, 1, (size_t)n, f);
  buf[got] = 0;
  fclose(f);
  consumed = end;
  return buf;
}

static int count(const char* hay, const char* needle) {
  int c = 0;
  for (const char* p = hay; (p = strstr(p, needle)) != NULL; p += strlen(needle)) ++c;
  return c;
}

static void test_row_type(void) {
  const char* names[] = {"flag", "big", "label"};
  const char* types[] = {"bool", "int64", "varchar"};
  const bool nullable[] = {false, true, false};
  kvex_row_type* rt = fixture_row_type("t", names, types, nullable, 3);
  CHECK(rt != NULL);
  if (!rt) return;

  CHECK(kvex_row_type_num_cols(rt) == 3);
  CHECK(kvex_row_type_row_size(rt) == 20);
  CHECK(kvex_row_type_unaligned_size(rt) == 17);
  CHECK(kvex_row_type_alignment(rt) == 4);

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
  CHECK(kvex_row_type_col_offset(rt, 4000000000u) == 0);
  log = take_log();
  CHECK(log != NULL);
  if (log) {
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
  free(take_log());
}

static void test_str_vec(void) {
  const char* items[] = {"127.0.0.1:7001", "", "node-3"};
  kvex_str_vec* v = fixture_str_vec(items, 3);
  CHECK(kvex_str_vec_len(v) == 3);
  for (uint32_t i = 0; i < 3; ++i) CHECK(str_eq(kvex_str_vec_elem(v, i), items[i]));
  CHECK(kvex_str_vec_elem(v, 3) == NULL);
  char* log = take_log();
  CHECK(log && count(log, "kvex_core::cffi] Invalid index: 3\n") == 1);
  free(log);
  kvex_str_vec_destroy(v);
  kvex_str_vec_destroy(NULL);

  kvex_str_vec* e = fixture_str_vec(NULL, 0);
  CHECK(kvex_str_vec_len(e) == 0 && kvex_str_vec_elem(e, 0) == NULL);
  kvex_str_vec_destroy(e);
  free(take_log());
}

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
  int known[64] = {0};
  for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
    CHECK(str_eq(kvex_status_to_str(table[i].code), table[i].text));
    known[table[i].code] = 1;
  }
  for (uint32_t c = 0; c < 64; ++c)
    if (!known[c]) CHECK(kvex_status_to_str(c) == NULL);
  CHECK(kvex_status_to_str(99) == NULL);
  CHECK(kvex_status_to_str(0xFFFFFFFFu) == NULL);
}

int main(void) {
  int fd = mkstemp(log_path);
  if (fd < 0 || !freopen(log_path, "w", stderr)) {
    printf("cannot capture standard error\n");
    return 2;
  }
  test_row_type();
  test_str_vec();
  test_status();
  remove(log_path);
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
