/* A whole round trip from C against a running cluster whose connect string
 * is the first argument: create a table, append and insert rows, query
 * them back by boxes, read every value, drop the table. Links the shared
 * library only. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "kvex.h"

static void pause_briefly(void) {
  struct timespec ts = {0, 100 * 1000 * 1000};
  nanosleep(&ts, NULL);
}

/* Polls for up to a minute: the cluster and the session's view of it follow
 * changes a little later than the calls that make them. */
#define EVENTUALLY(expr) \
  for (int tries_ = 0; tries_ < 600 && !(expr); ++tries_) pause_briefly()

static kvex_col_value u64_value(uint64_t v) {
  kvex_col_value c = {KVEX_KIND_UINT, v, 0};
  return c;
}

static kvex_col_value f64_value(double v) {
  kvex_col_value c = {KVEX_KIND_FLOAT, 0, 0};
  memcpy(&c.w0, &v, sizeof v);
  return c;
}

/* Runs operations of tests/support/zk_tree.py (kazoo, a client that is not
 * ours) against `hosts`; whether they all succeeded. */
static int zk_tree(const char* hosts, const char* ops_json) {
  const char* python = getenv("PYTHON");
  char cmd[1024];
  snprintf(cmd, sizeof cmd, "%s '%s' '%s' >/dev/null", python && *python ? python : "python3", KVEX_ZK_TREE_SCRIPT,
           hosts);
  FILE* p = popen(cmd, "w");
  if (!p) return 0;
  fputs(ops_json, p);
  return pclose(p) == 0;
}

/* A session below a chroot of its own that holds this cluster's nodes: when
 * the size stored there turns unusable, the session serves on from its last
 * good view, and the state's reason says so until the size is good again. */
static void test_a_kept_view_says_why(const kvex_session* s, const char* connect) {
  kvex_str_vec* nodes = NULL;
  CHECK(kvex_session_list_nodes(s, &nodes) == KVEX_OK && nodes && kvex_str_vec_len(nodes) == 3);
  if (!nodes || kvex_str_vec_len(nodes) != 3) return;
  char ops[1024];
  snprintf(ops, sizeof ops,
           "[[\"delete\", \"/c_kept\"], [\"create\", \"/c_kept/node-count\", \"3\"],"
           " [\"create\", \"/c_kept/vorn-schema/hx\", \"\"],"
           " [\"create\", \"/c_kept/hexaplex-nodes/node-0\", \"%s\"],"
           " [\"create\", \"/c_kept/hexaplex-nodes/node-1\", \"%s\"],"
           " [\"create\", \"/c_kept/hexaplex-nodes/node-2\", \"%s\"]]",
           kvex_str_vec_elem(nodes, 0), kvex_str_vec_elem(nodes, 1), kvex_str_vec_elem(nodes, 2));
  kvex_str_vec_destroy(nodes);
  CHECK(zk_tree(connect, ops));
  char at[512];
  snprintf(at, sizeof at, "%s/c_kept", connect);
  kvex_session_config* cfg = kvex_session_config_new(at);
  kvex_session* k = kvex_session_start(cfg);
  kvex_session_config_destroy(cfg);
  CHECK(k != NULL);
  if (!k) return;
  EVENTUALLY(kvex_session_status(k) == KVEX_SESSION_CONNECTED);
  CHECK(kvex_session_status(k) == KVEX_SESSION_CONNECTED && str_eq(kvex_last_error(), ""));

  const char* kept =
      "serving from its last good view of the cluster: Coordination property /node-count corrupted - invalid digit "
      "found in string";
  CHECK(zk_tree(connect, "[[\"set\", \"/c_kept/node-count\", \"abc\"]]"));
  EVENTUALLY(kvex_session_status(k) == KVEX_SESSION_CONNECTED && str_eq(kvex_last_error(), kept));
  CHECK(kvex_session_status(k) == KVEX_SESSION_CONNECTED && str_eq(kvex_last_error(), kept));
  CHECK(zk_tree(connect, "[[\"set\", \"/c_kept/node-count\", \"3\"]]"));
  EVENTUALLY(kvex_session_status(k) == KVEX_SESSION_CONNECTED && str_eq(kvex_last_error(), ""));
  CHECK(kvex_session_status(k) == KVEX_SESSION_CONNECTED && str_eq(kvex_last_error(), ""));
  kvex_session_stop(k);
  kvex_session_destroy(k);
  CHECK(zk_tree(connect, "[[\"delete\", \"/c_kept\"]]"));
}

/* What a listener heard, written on its own thread and read by the test. */
struct heard {
  pthread_mutex_t mu;
  int count;
  kvex_event_kind kinds[8];
  char tables[8][64];
  const kvex_session* session; /* the session the callback calls */
  int schema_read;             /* the callback's own blocking call found the new table */
};

static void on_event(const kvex_event* e, void* user) {
  struct heard* h = user;
  /* A blocking call on the session from the callback: the session does not
   * wait for its listeners, so this cannot deadlock. */
  int read = 0;
  if (e->kind == KVEX_EVENT_TABLE_CREATED) {
    kvex_table_schema* got = NULL;
    read = kvex_session_table_schema(h->session, e->table, &got) == KVEX_OK;
    kvex_table_schema_destroy(got);
  }
  pthread_mutex_lock(&h->mu);
  if (h->count < 8) {
    h->kinds[h->count] = e->kind;
    snprintf(h->tables[h->count], sizeof h->tables[0], "%s", e->table);
  }
  ++h->count;
  h->schema_read += read;
  pthread_mutex_unlock(&h->mu);
}

static int heard_count(struct heard* h) {
  pthread_mutex_lock(&h->mu);
  int n = h->count;
  pthread_mutex_unlock(&h->mu);
  return n;
}

/* A table created and dropped by one session is heard by another's listener,
 * once each and in order, and nothing else is. */
static void test_events_reach_a_callback(const kvex_session* s, const char* connect) {
  kvex_session_config* cfg = kvex_session_config_new(connect);
  kvex_session* other = kvex_session_start(cfg);
  kvex_session_config_destroy(cfg);
  CHECK(other != NULL);
  if (!other) return;
  EVENTUALLY(kvex_session_status(other) == KVEX_SESSION_CONNECTED);
  struct heard h = {PTHREAD_MUTEX_INITIALIZER, 0, {0}, {{0}}, other, 0};
  CHECK(kvex_session_on_event(NULL, on_event, &h) == NULL);
  CHECK(kvex_session_on_event(other, NULL, &h) == NULL);
  kvex_event_listener* l = kvex_session_on_event(other, on_event, &h);
  CHECK(l != NULL);

  const char* names[] = {"k", "v"};
  const char* types[] = {"u64", "f64"};
  kvex_table_schema* schema = NULL;
  CHECK(kvex_table_schema_new("c_events", names, types, 2, &schema) == KVEX_OK);
  CHECK(kvex_session_create_table(s, schema) == KVEX_OK);
  EVENTUALLY(heard_count(&h) >= 1);
  CHECK(kvex_session_drop_table(s, "c_events") == KVEX_OK);
  EVENTUALLY(heard_count(&h) >= 2);
  kvex_table_schema_destroy(schema);
  /* Whatever else came would have come with these; the listener stops here. */
  kvex_session_stop(other);
  EVENTUALLY(kvex_session_status(other) == KVEX_SESSION_ENDED);
  kvex_event_listener_destroy(l);
  CHECK(h.count == 2);
  CHECK(h.kinds[0] == KVEX_EVENT_TABLE_CREATED && str_eq(h.tables[0], "c_events"));
  CHECK(h.kinds[1] == KVEX_EVENT_TABLE_DROPPED && str_eq(h.tables[1], "c_events"));
  CHECK(h.schema_read == 1);
  CHECK(kvex_event_listener_missed(NULL) == 0);
  kvex_event_listener_destroy(NULL);
  kvex_session_destroy(other);
}

static int table_known(const kvex_session* s, const char* table, const double* box) {
  kvex_result* r = kvex_session_range_query(s, table, box, 2, 1);
  int ok = r && kvex_result_ok(r) && kvex_rows_len(kvex_result_rows(r)) == 0;
  kvex_result_destroy(r);
  return ok;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("usage: %s CONNECT_STRING\n", argv[0]);
    return 2;
  }
  kvex_logger_init(0);
  kvex_session_config* cfg = kvex_session_config_new(argv[1]);
  kvex_session* s = kvex_session_start(cfg);
  kvex_session_config_destroy(cfg);
  CHECK(s != NULL);
  if (!s) return 1;
  EVENTUALLY(kvex_session_status(s) == KVEX_SESSION_CONNECTED);
  CHECK(kvex_session_status(s) == KVEX_SESSION_CONNECTED);

  kvex_str_vec* nodes = NULL;
  CHECK(kvex_session_list_nodes(s, &nodes) == KVEX_OK);
  CHECK(nodes && kvex_str_vec_len(nodes) == 3);
  kvex_str_vec_destroy(nodes);

  const char* table = "c_round_trip";
  const char* names[] = {"t", "x", "y"};
  const char* types[] = {"u64", "f64", "f64"};
  kvex_table_schema* schema = NULL;
  CHECK(kvex_table_schema_new(table, names, types, 3, &schema) == KVEX_OK);
  CHECK(kvex_table_schema_set_cubef(schema, "t") == KVEX_OK);
  const double weights[] = {1.0, 1.0, 0.0}; /* boxes span t and x */
  CHECK(kvex_table_schema_set_weights(schema, weights, 3) == KVEX_OK);
  CHECK(kvex_session_create_table(s, schema) == KVEX_OK);
  CHECK(kvex_session_create_table(s, schema) == KVEX_TABLE_EXISTS);

  kvex_table_schema* listed = NULL;
  EVENTUALLY(kvex_session_table_schema(s, table, &listed) == KVEX_OK);
  CHECK(listed != NULL);
  if (!listed) return 1;
  CHECK(strcmp(kvex_table_schema_cubef(listed), "t") == 0);
  CHECK(kvex_table_schema_weights(listed)[2] == 0.0);
  kvex_schema_list* all = NULL;
  CHECK(kvex_session_list_tables(s, &all) == KVEX_OK);
  int seen_table = 0;
  for (uint32_t i = 0; all && i < kvex_schema_list_len(all); ++i)
    seen_table += strcmp(kvex_table_schema_name(kvex_schema_list_elem(all, i)), table) == 0;
  CHECK(seen_table == 1);
  CHECK(all && kvex_schema_list_elem(all, (uint32_t)kvex_schema_list_len(all)) == NULL);
  kvex_schema_list_destroy(all);

  enum { N = 20 };
  kvex_rows* rows = kvex_rows_new(listed);
  for (uint64_t i = 0; i < N; ++i) {
    kvex_col_value v[3] = {u64_value(i), f64_value(i * 0.5), f64_value(-(double)i)};
    CHECK(kvex_rows_append(rows, v, 3) == KVEX_OK);
  }
  CHECK(kvex_rows_len(rows) == N);
  /* The nodes learn of the new table through the coordination service; a
   * query succeeds once every one of them knows it. */
  const double everything[] = {-1e300, 1e300, -1e300, 1e300};
  EVENTUALLY(table_known(s, table, everything));
  uint64_t inserted = 0;
  kvex_status st = kvex_session_insert(s, table, rows, &inserted);
  CHECK(st == KVEX_OK);
  CHECK(inserted == N);

  /* Rows of another layout are refused before they reach the nodes. */
  const char* other_types[] = {"u64", "f64", "f32"};
  kvex_table_schema* other = NULL;
  CHECK(kvex_table_schema_new(table, names, other_types, 3, &other) == KVEX_OK);
  kvex_rows* wrong = kvex_rows_new(other);
  CHECK(kvex_session_insert(s, table, wrong, NULL) == KVEX_INVALID_ROW_TYPE);
  kvex_rows_destroy(wrong);
  kvex_table_schema_destroy(other);

  /* Two boxes over (t, x): t in [3, 6] with any x, and t in [15, 30] with
   * x up to 8 (t up to 16). */
  const double boxes[] = {3, 6, -1e300, 1e300, 15, 30, -1e300, 8};
  kvex_result* res = kvex_session_range_query(s, table, boxes, 2, 2);
  CHECK(res && kvex_result_ok(res));
  if (res && kvex_result_ok(res)) {
    const kvex_rows* got = kvex_result_rows(res);
    CHECK(kvex_rows_len(got) == 6);
    int found[N] = {0};
    kvex_row_iter it = kvex_rows_iter(got);
    kvex_row row;
    while (kvex_row_iter_next(&it, &row)) {
      uint64_t t = kvex_row_col_uint(&row, 0);
      CHECK(t < N);
      if (t >= N) continue;
      ++found[t];
      CHECK(kvex_row_col_float(&row, 1) == t * 0.5);
      CHECK(kvex_row_col_float(&row, 2) == -(double)t);
    }
    for (int t = 0; t < N; ++t) CHECK(found[t] == ((t >= 3 && t <= 6) || t == 15 || t == 16));
  } else if (res) {
    printf("  query failed: %s\n", kvex_result_error(res));
  }
  kvex_result_destroy(res);

  res = kvex_session_range_query(s, "no_such_table", boxes, 2, 1);
  CHECK(res && !kvex_result_ok(res) && kvex_result_error(res)[0] != 0);
  kvex_result_destroy(res);

  CHECK(kvex_session_drop_table(s, table) == KVEX_OK);
  CHECK(kvex_session_drop_table(s, table) == KVEX_TABLE_NOT_FOUND);
  EVENTUALLY((st = kvex_session_insert(s, table, rows, NULL)) == KVEX_TABLE_NOT_FOUND);
  CHECK(st == KVEX_TABLE_NOT_FOUND);

  /* The session's counts, as JSON: both creates and both drops were
   * answered (one each with "exists" / "not found"), the three nodes asked. */
  char* metrics = kvex_session_metrics_json(s);
  CHECK(metrics != NULL);
  if (metrics) {
    CHECK(strstr(metrics, "\"create_table\":{\"count\":2,\"ok\":2,") != NULL);
    CHECK(strstr(metrics, "\"drop_table\":{\"count\":2,\"ok\":2,") != NULL);
    CHECK(strstr(metrics, "\"rows_sent\":20,") != NULL);
    CHECK(strstr(metrics, "\"index\":2,") != NULL);
    CHECK(strstr(metrics, "\"status\":\"Connected\"") == metrics + 1);
  }
  kvex_string_destroy(metrics);
  CHECK(kvex_session_metrics_json(NULL) == NULL);

  test_a_kept_view_says_why(s, argv[1]);
  test_events_reach_a_callback(s, argv[1]);

  kvex_rows_destroy(rows);
  kvex_table_schema_destroy(listed);
  kvex_table_schema_destroy(schema);
  kvex_session_stop(s);
  EVENTUALLY(kvex_session_status(s) == KVEX_SESSION_ENDED);
  CHECK(kvex_session_status(s) == KVEX_SESSION_ENDED);
  kvex_str_vec* after = NULL;
  CHECK(kvex_session_list_nodes(s, &after) == KVEX_SESSION_STOPPED);
  kvex_session_destroy(s);
  return check_report();
}
