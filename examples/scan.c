/* scan.c - a KVEX table read as an Arrow C stream, batch by batch.
 *
 * A scan hands out the rows while the nodes' answers arrive, as Arrow
 * record batches any consumer of the Arrow C stream interface can read;
 * memory stays bounded by the batches, whatever the table's size. This
 * program fills a table, scans it, and prints each batch's row count and
 * the sum of one column read from the batch's Arrow buffers.
 *
 *   cc -std=c11 scan.c $(pkg-config --cflags --libs kvex) -o scan
 *   ./scan 127.0.0.1:2181
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kvex.h"

#define TABLE "scan_example"
#define ROWS 10000

static void pause_briefly(void) {
  struct timespec ts = {0, 100 * 1000 * 1000};
  nanosleep(&ts, NULL);
}

static int failed(kvex_status st, const char* what) {
  if (st == KVEX_OK) return 0;
  fprintf(stderr, "%s: %s (%s)\n", what, kvex_status_to_str(st), kvex_last_error());
  return 1;
}

/* Reads the whole stream; returns the rows read, or -1 on a failure. */
static long long read_stream(struct ArrowArrayStream* stream, unsigned long long* sum) {
  struct ArrowSchema schema;
  if (stream->get_schema(stream, &schema) != 0) {
    fprintf(stderr, "scan: %s\n", stream->get_last_error(stream));
    return -1;
  }
  printf("columns:");
  for (int64_t c = 0; c < schema.n_children; ++c)
    printf(" %s (%s)", schema.children[c]->name, schema.children[c]->format);
  printf("\n");
  schema.release(&schema);

  long long total = 0;
  for (int n = 1;; ++n) {
    struct ArrowArray batch;
    int rc = stream->get_next(stream, &batch);
    if (rc != 0) {
      /* Says how many rows had come: a scan never ends cleanly with rows missing. */
      fprintf(stderr, "scan: error %d: %s\n", rc, stream->get_last_error(stream));
      return -1;
    }
    if (batch.release == NULL) break; /* the end */
    /* Column 0 ("t", u64): its values are the child's second buffer. */
    const struct ArrowArray* t = batch.children[0];
    const uint64_t* values = (const uint64_t*)t->buffers[1];
    for (int64_t i = 0; i < t->length; ++i) *sum += values[t->offset + i];
    printf("batch %d: %lld rows\n", n, (long long)batch.length);
    total += batch.length;
    batch.release(&batch);
  }
  return total;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ZOOKEEPER_CONNECT_STRING\n", argv[0]);
    return 2;
  }
  kvex_logger_init(0);
  kvex_session_config* cfg = kvex_session_config_new(argv[1]);
  kvex_session* s = kvex_session_start(cfg);
  kvex_session_config_destroy(cfg);
  if (!s) return 1;
  for (int tries = 0; kvex_session_status(s) != KVEX_SESSION_CONNECTED && tries < 300; ++tries) pause_briefly();
  if (kvex_session_status(s) != KVEX_SESSION_CONNECTED) {
    fprintf(stderr, "the cluster is not usable\n");
    kvex_session_destroy(s);
    return 1;
  }

  const char* names[] = {"t", "v"};
  const char* types[] = {"u64", "f64"};
  kvex_table_schema* schema = NULL;
  if (failed(kvex_table_schema_new(TABLE, names, types, 2, &schema), "schema") ||
      failed(kvex_table_schema_set_cubef(schema, "t"), "cubing function") ||
      failed(kvex_session_create_table(s, schema), "create table")) {
    kvex_table_schema_destroy(schema);
    kvex_session_destroy(s);
    return 1;
  }

  kvex_rows* rows = kvex_rows_new(schema);
  unsigned long long expected = 0;
  for (uint64_t t = 0; t < ROWS; ++t) {
    double v = t / 2.0;
    kvex_col_value cols[2] = {{KVEX_KIND_UINT, t, 0}, {KVEX_KIND_FLOAT, 0, 0}};
    memcpy(&cols[1].w0, &v, sizeof v);
    if (failed(kvex_rows_append(rows, cols, 2), "append")) break;
    expected += t;
  }
  /* The nodes hear of the table through ZooKeeper: an insert succeeds once
   * they all know it. */
  int rc = 1;
  for (int tries = 0; tries < 300; ++tries) {
    uint64_t inserted = 0;
    if (kvex_session_insert(s, TABLE, rows, &inserted) == KVEX_OK) {
      printf("inserted %llu rows\n", (unsigned long long)inserted);
      rc = 0;
      break;
    }
    pause_briefly();
  }
  kvex_rows_destroy(rows);

  if (rc == 0) {
    /* Every row: one box open in its one dimension; batches of 1000 rows. */
    const double all[] = {-1e300, 1e300};
    struct ArrowArrayStream stream;
    if (failed(kvex_session_scan(s, TABLE, all, 1, 1, 1000, &stream), "scan")) {
      rc = 1;
    } else {
      unsigned long long sum = 0;
      long long total = read_stream(&stream, &sum);
      stream.release(&stream); /* ends the scan, wherever it is */
      printf("%lld rows, sum of t %llu\n", total, sum);
      if (total != ROWS || sum != expected) rc = 1;
    }
  }

  if (failed(kvex_session_drop_table(s, TABLE), "drop table")) rc = 1;
  kvex_table_schema_destroy(schema);
  kvex_session_stop(s);
  kvex_session_destroy(s);
  return rc;
}
