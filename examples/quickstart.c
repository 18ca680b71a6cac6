/* quickstart.c - a KVEX table from C, start to finish.
 *
 * Build against the installed library and run it with the connect string of
 * the cluster's ZooKeeper ensemble:
 *
 *   cc -std=c11 quickstart.c $(pkg-config --cflags --libs kvex) -o quickstart
 *   ./quickstart 127.0.0.1:2181
 *
 * With a local development cluster: connect=$(scripts/cluster up 3 | tail -n 1).
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kvex.h"

static void pause_briefly(void) {
  struct timespec ts = {0, 100 * 1000 * 1000};
  nanosleep(&ts, NULL);
}

/* Prints what failed and why, and says whether it did. */
static int failed(kvex_status st, const char* what) {
  if (st == KVEX_OK) return 0;
  fprintf(stderr, "%s: %s (%s)\n", what, kvex_status_to_str(st), kvex_last_error());
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ZOOKEEPER_CONNECT_STRING\n", argv[0]);
    return 2;
  }
  kvex_logger_init(0); /* errors to standard error; KVEX_LOG refines it */
  printf("libkvex %s (built against kvex.h %d.%d.%d)\n", kvex_version(), KVEX_VERSION_MAJOR, KVEX_VERSION_MINOR,
         KVEX_VERSION_PATCH);

  /* 1. A session. It connects in the background; wait until it is usable. */
  kvex_session_config* cfg = kvex_session_config_new(argv[1]);
  kvex_session* s = kvex_session_start(cfg);
  kvex_session_config_destroy(cfg);
  if (!s) return 1;
  int tries = 0;
  while (kvex_session_status(s) != KVEX_SESSION_CONNECTED && ++tries < 300) pause_briefly();
  if (kvex_session_status(s) != KVEX_SESSION_CONNECTED) {
    fprintf(stderr, "the cluster is not usable\n");
    kvex_session_destroy(s);
    return 1;
  }

  /* 2. A table: a time, a position and a reading; rows are placed by time,
   *    and queried by time and position. */
  const char* names[] = {"time", "pos", "reading"};
  const char* types[] = {"u64", "f64", "f64"};
  const double weights[] = {1.0, 1.0, 0.0};
  kvex_table_schema* schema = NULL;
  if (failed(kvex_table_schema_new("quickstart", names, types, 3, &schema), "schema") ||
      failed(kvex_table_schema_set_cubef(schema, "time"), "cubing function") ||
      failed(kvex_table_schema_set_weights(schema, weights, 3), "weights") ||
      failed(kvex_session_create_table(s, schema), "create table")) {
    kvex_table_schema_destroy(schema);
    kvex_session_destroy(s);
    return 1;
  }
  char* json = kvex_table_schema_to_json(schema);
  printf("created: %s\n", json);
  kvex_string_destroy(json);

  /* The nodes hear of the table through ZooKeeper; a query succeeds once
   * they all know it. */
  const double everything[] = {-1e300, 1e300, -1e300, 1e300};
  for (tries = 0; tries < 300; ++tries) {
    kvex_result* r = kvex_session_range_query(s, "quickstart", everything, 2, 1);
    int ok = kvex_result_ok(r);
    kvex_result_destroy(r);
    if (ok) break;
    pause_briefly();
  }

  /* 3. Rows: one value per column, then one insert for all of them. */
  kvex_rows* rows = kvex_rows_new(schema);
  for (uint64_t t = 0; t < 10; ++t) {
    double pos = t * 1.5, reading = 20.0 + t;
    kvex_col_value v[3] = {{KVEX_KIND_UINT, t, 0}, {KVEX_KIND_FLOAT, 0, 0}, {KVEX_KIND_FLOAT, 0, 0}};
    memcpy(&v[1].w0, &pos, sizeof pos);
    memcpy(&v[2].w0, &reading, sizeof reading);
    if (failed(kvex_rows_append(rows, v, 3), "append")) break;
  }
  int rc = 0;
  uint64_t inserted = 0;
  if (failed(kvex_session_insert(s, "quickstart", rows, &inserted), "insert"))
    rc = 1;
  else
    printf("inserted %llu rows\n", (unsigned long long)inserted);
  kvex_rows_destroy(rows);

  /* 4. A range query: time 2 to 5, any position. */
  const double box[] = {2, 5, -1e300, 1e300};
  kvex_result* res = kvex_session_range_query(s, "quickstart", box, 2, 1);
  if (kvex_result_ok(res)) {
    kvex_row_iter it = kvex_rows_iter(kvex_result_rows(res));
    kvex_row row;
    while (kvex_row_iter_next(&it, &row))
      printf("time %llu pos %.1f reading %.1f\n", (unsigned long long)kvex_row_col_uint(&row, 0),
             kvex_row_col_float(&row, 1), kvex_row_col_float(&row, 2));
  } else {
    fprintf(stderr, "query: %s\n", kvex_result_error(res));
    rc = 1;
  }
  kvex_result_destroy(res);

  /* 5. Clean up. */
  if (failed(kvex_session_drop_table(s, "quickstart"), "drop table")) rc = 1;
  kvex_table_schema_destroy(schema);
  kvex_session_stop(s);
  kvex_session_destroy(s);
  return rc;
}
