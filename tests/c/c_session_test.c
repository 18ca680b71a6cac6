/* Builds schemas and rows through kvex.h alone and drives a session that
 * cannot reach its coordination service. Links the shared library only. */
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "kvex.h"

/* Calls the library the way a C program would and counts the outcome of each expectation with
   CHECK, which goes on after a failure. The schema tests follow one schema through building,
   refused changes, JSON and a file. The session tests start sessions that cannot connect, poll
   their state until it settles or a limit passes, and then read the status, the last error and the
   out-parameter of each call together. The last error is overwritten by later calls, so it has to
   be read straight after the call it belongs to. The two arrays here are parallel and describe the
   three columns used by most schemas below. */
static const char* names[] = {"t", "x", "y"};
static const char* types[] = {"u64", "f64", "i32range"};

static void test_schema_building(void) {
  kvex_table_schema* s = NULL;
  CHECK(kvex_table_schema_new("points", names, types, 3, &s) == KVEX_OK);
  /* CHECK only counts a failure and goes on, so the function has to leave by itself before s is
     used. */
  if (!s) return;
  CHECK(str_eq(kvex_table_schema_name(s), "points"));
  /* A new schema starts with the cubef "1" and a weight of 1.0 for each column, until the setters
     below change them. */
  CHECK(str_eq(kvex_table_schema_cubef(s), "1"));
  const kvex_row_type* rt = kvex_table_schema_row_type(s);
  CHECK(kvex_row_type_num_cols(rt) == 3);
  CHECK(str_eq(kvex_row_type_col_name(rt, 2), "y") && str_eq(kvex_row_type_col_type_name(rt, 2), "i32range"));
  const double* w = kvex_table_schema_weights(s);
  CHECK(w[0] == 1.0 && w[1] == 1.0 && w[2] == 1.0);

  CHECK(kvex_table_schema_set_cubef(s, "t + 2 * x") == KVEX_OK);
  CHECK(str_eq(kvex_table_schema_cubef(s), "t + 2 * x"));
  /* Zero is an accepted weight, while the negative one further down is refused. */
  const double nw[] = {0.0, 2.5, 1.0};
  CHECK(kvex_table_schema_set_weights(s, nw, 3) == KVEX_OK);
  /* Fetched again after the setter, so that the check does not rest on the pointer obtained before
     the change. */
  w = kvex_table_schema_weights(s);
  CHECK(w[0] == 0.0 && w[1] == 2.5 && w[2] == 1.0);

  /* Refused changes leave the schema as it was and say why. */
  CHECK(kvex_table_schema_set_cubef(s, "t +") == KVEX_INVALID_CUBEF);
  CHECK(contains(kvex_last_error(), "t +"));
  /* A well-formed expression is refused too when it names something that is not a column; the
     columns are t, x and y. */
  CHECK(kvex_table_schema_set_cubef(s, "nosuch") == KVEX_INVALID_CUBEF);
  CHECK(str_eq(kvex_table_schema_cubef(s), "t + 2 * x"));
  const double negative[] = {1.0, -1.0, 1.0};
  CHECK(kvex_table_schema_set_weights(s, negative, 3) == KVEX_INVALID_COLUMN_WEIGHTS);
  CHECK(kvex_last_error()[0] != 0);
  /* These are the weights accepted above, so only the count of 2 against three columns can be the
     cause of the refusal. */
  CHECK(kvex_table_schema_set_weights(s, nw, 2) == KVEX_INVALID_COLUMN_WEIGHTS);
  /* 2.5 is still there after both refusals, so neither -1.0 nor the short array was stored in
     part. */
  CHECK(kvex_table_schema_weights(s)[1] == 2.5);

  /* The JSON document carries everything back. */
  char* json = kvex_table_schema_to_json(s);
  CHECK(json && contains(json, "points"));
  kvex_table_schema* back = NULL;
  CHECK(kvex_table_schema_from_json(json, &back) == KVEX_OK);
  if (back) {
    CHECK(str_eq(kvex_table_schema_name(back), "points"));
    CHECK(str_eq(kvex_table_schema_cubef(back), "t + 2 * x"));
    CHECK(kvex_table_schema_weights(back)[1] == 2.5);
    char* again = kvex_table_schema_to_json(back);
    /* Writing the reloaded schema gives the same text again, so nothing is lost or reordered on
       the way through JSON. */
    CHECK(str_eq(again, json));
    kvex_string_destroy(again);
  }
  /* Stands outside the if, so it also runs with NULL when the JSON was refused. */
  kvex_table_schema_destroy(back);

  /* And through a file. */
  char path[] = "/tmp/kvex_c_schema_XXXXXX";
  /* mkstemp writes the chosen name over the X characters, which is why path is a writable array
     and not a string literal. */
  int fd = mkstemp(path);
  /* The stream takes over the descriptor, so fclose closes both and fd needs no close of its own. */
  FILE* f = fd >= 0 ? fdopen(fd, "w") : NULL;
  CHECK(f != NULL);
  if (f) {
    fputs(json, f);
    /* Closed before the load, because the text may sit in the stream's buffer until then. */
    fclose(f);
    kvex_table_schema* loaded = NULL;
    CHECK(kvex_table_schema_load(path, &loaded) == KVEX_OK);
    CHECK(loaded && str_eq(kvex_table_schema_cubef(loaded), "t + 2 * x"));
    kvex_table_schema_destroy(loaded);
    remove(path);
  }
  /* A file that is there but holds no schema is not an I/O failure. */
  char garbage[] = "/tmp/kvex_c_schema_XXXXXX";
  int gfd = mkstemp(garbage);
  FILE* g = gfd >= 0 ? fdopen(gfd, "w") : NULL;
  CHECK(g != NULL);
  if (g) {
    /* Valid JSON whose name is a number, so the refusal comes from the content and not from the
       parser. */
    fputs("{\"name\": 3}", g);
    fclose(g);
    kvex_table_schema* none = NULL;
    CHECK(kvex_table_schema_load(garbage, &none) == KVEX_INVALID_SCHEMA && none == NULL);
    remove(garbage);
  }
  kvex_table_schema* missing = NULL;
  /* path was removed after the successful load, so the same name now stands for a file that does
     not exist. */
  CHECK(kvex_table_schema_load(path, &missing) == KVEX_IO_ERROR && missing == NULL);
  CHECK(kvex_last_error()[0] != 0);
  kvex_string_destroy(json);
  kvex_string_destroy(NULL);

  /* Rows for the table's row type. */
  kvex_rows* rows = kvex_rows_new(s);
  CHECK(rows && kvex_rows_len(rows) == 0);
  double xv = 0.5;
  /* One cell per column in schema order. The cast turns -3 into 2^64 - 3, its two's complement
     form, so that the signed lower bound fits an unsigned word. */
  kvex_col_value v[3] = {{KVEX_KIND_UINT, 7, 0}, {KVEX_KIND_FLOAT, 0, 0}, {KVEX_KIND_IPAIR, (uint64_t)-3, 3}};
  /* Copies the bit pattern of the double. A plain assignment to an integer word would convert the
     value and turn 0.5 into 0. */
  memcpy(&v[1].w0, &xv, sizeof xv);
  CHECK(kvex_rows_append(rows, v, 3) == KVEX_OK);
  CHECK(kvex_rows_len(rows) == 1);
  /* rt was obtained from s and is not freed here; s is destroyed only after this last use of it. */
  CHECK(kvex_row_type_row_size(kvex_rows_type(rows)) == kvex_row_type_row_size(rt));
  kvex_rows_destroy(rows);
  kvex_table_schema_destroy(s);
}

/* Each refusal must give its own status, leave the out-pointer NULL and name the cause in the last
   error. */
static void test_schema_refusals(void) {
  static const struct {
    const char* name;
    const char* col_type;
    kvex_status status;
    const char* text;
  } cases[] = {
      {"t", "no_such_type", KVEX_INVALID_COLUMN_TYPE, "no_such_type"},
      {"t", "text", KVEX_INVALID_SCHEMA, "c"}, /* a table cannot store text */
  };
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    /* The only column is called "c", which is the text the second case looks for in the message. */
    const char* n[] = {"c"};
    const char* t[] = {cases[k].col_type};
    kvex_table_schema* s = NULL;
    CHECK(kvex_table_schema_new(cases[k].name, n, t, 1, &s) == cases[k].status);
    CHECK(s == NULL);
    CHECK(contains(kvex_last_error(), cases[k].text));
  }
  kvex_table_schema* s = NULL;
  CHECK(kvex_table_schema_new(NULL, names, types, 3, &s) == KVEX_INVALID_ARGUMENT && s == NULL);
  /* The arrays hold three entries, so this expectation relies on the count of 2000 being refused
     before they are read to that length. */
  CHECK(kvex_table_schema_new("t", names, types, 2000, &s) == KVEX_INVALID_ROW_TYPE && s == NULL);

  /* Empty text, a cut-off object, a wrong top-level type, an object with nothing but a name, and
     null: all give the same status. */
  static const char* bad_json[] = {"", "{", "[]", "{\"name\":\"t\"}", "null"};
  for (size_t k = 0; k < sizeof bad_json / sizeof bad_json[0]; ++k) {
    /* s is shared by all rounds. Each refusal has to leave it NULL, or the check of the next round
       would fail as well. */
    CHECK(kvex_table_schema_from_json(bad_json[k], &s) == KVEX_INVALID_SCHEMA && s == NULL);
    CHECK(kvex_last_error()[0] != 0);
  }
}

/* Sleeps 50 ms. The polling loops count rounds of this, so changing it changes their time limits
   too. */
static void pause_briefly(void) {
  struct timespec ts = {0, 50 * 1000 * 1000};
  nanosleep(&ts, NULL);
}

/* What one thread gets and gives back. Only that thread writes wrong while it runs, and the main
   thread reads it after the join, so no lock is needed. */
struct caller {
  const kvex_session* s;
  int wrong;
};

/* Counts mismatches in its own struct instead of using CHECK, because the counters behind CHECK
   are plain ints shared by the whole program. */
static void* call_repeatedly(void* arg) {
  struct caller* c = arg;
  for (int i = 0; i < 50; ++i) {
    kvex_str_vec* nodes = NULL;
    if (kvex_session_list_nodes(c->s, &nodes) != KVEX_SESSION_STOPPED || nodes != NULL) ++c->wrong;
    /* Read before the status call below, which replaces this thread's last error with the reason
       for the session's state. The two texts alternate, so an error shared between threads would
       show up as a mismatch. */
    if (strcmp(kvex_last_error(), "Connection closed") != 0) ++c->wrong;
    if (kvex_session_status(c->s) != KVEX_SESSION_COORDINATOR_ERROR) ++c->wrong;
    if (!contains(kvex_last_error(), "empty connect string")) ++c->wrong;
  }
  return NULL;
}

/* A session whose connect string is empty fails at once; every call then
 * answers from the session's final state instead of hanging. */
/* The state once the session has an outcome (up to two minutes). */
static kvex_session_state wait_decided(const kvex_session* s) {
  kvex_session_state st = KVEX_SESSION_DISCONNECTED;
  /* 1200 rounds of 50 ms bound the wait at about 60 seconds, not counting the status calls
     themselves. */
  for (int i = 0; i < 1200 && st == KVEX_SESSION_DISCONNECTED; ++i) {
    /* The last of these calls also leaves the reason for the state in kvex_last_error(), which the
       callers check right after this function returns. */
    st = kvex_session_status(s);
    if (st == KVEX_SESSION_DISCONNECTED) pause_briefly();
  }
  /* Still KVEX_SESSION_DISCONNECTED if the rounds ran out, which then fails the caller's
     comparison with the expected state. */
  return st;
}

/* The order of the steps matters: the last report describes the latest failed call, so it is read
   once before any failure, once after a stopped call and once after a refused argument. */
static void test_failed_session(void) {
  /* A NULL connect string is refused at once, while an empty one makes a configuration and only
     fails later, in the session. */
  CHECK(kvex_session_config_new(NULL) == NULL);
  kvex_session_config* cfg = kvex_session_config_new("");
  CHECK(cfg != NULL);
  CHECK(kvex_session_config_set_liveness(cfg, KVEX_LIVENESS_ALL_NODES_LIVE) == KVEX_OK);
  CHECK(kvex_session_config_set_liveness(cfg, 7) == KVEX_INVALID_ARGUMENT);
  CHECK(contains(kvex_last_error(), "7"));
  kvex_session* s = kvex_session_start(cfg);
  kvex_session_config_destroy(cfg); /* the session keeps its own copy */
  CHECK(s != NULL);
  if (!s) return;

  kvex_session_state st = wait_decided(s);
  CHECK(st == KVEX_SESSION_COORDINATOR_ERROR);
  CHECK(contains(kvex_last_error(), "empty connect string"));
  char* report = kvex_session_last_report(s);
  CHECK(str_eq(report, "")); /* no call has failed yet */
  kvex_string_destroy(report);

  kvex_str_vec* nodes = NULL;
  CHECK(kvex_session_list_nodes(s, &nodes) == KVEX_SESSION_STOPPED && nodes == NULL);
  CHECK(str_eq(kvex_last_error(), "Connection closed"));
  /* The fixed text, and the whole cause behind it. */
  report = kvex_session_last_report(s);
  /* 20 is the length of "Connection closed - ": 17 characters for the text and 3 for the
     separator. */
  CHECK(report && strncmp(report, "Connection closed - ", 20) == 0);
  CHECK(contains(report, "the session failed") && contains(report, "empty connect string"));
  kvex_string_destroy(report);
  kvex_schema_list* tables = NULL;
  CHECK(kvex_session_list_tables(s, &tables) == KVEX_SESSION_STOPPED && tables == NULL);
  kvex_table_schema* found = NULL;
  CHECK(kvex_session_table_schema(s, "t", &found) == KVEX_SESSION_STOPPED && found == NULL);
  CHECK(kvex_session_drop_table(s, "t") == KVEX_SESSION_STOPPED);

  kvex_table_schema* schema = NULL;
  CHECK(kvex_table_schema_new("t", names, types, 3, &schema) == KVEX_OK);
  CHECK(kvex_session_create_table(s, schema) == KVEX_SESSION_STOPPED);
  kvex_rows* rows = kvex_rows_new(schema);
  /* 99 is a marker: if it is still there after the failed insert, the out-parameter was not
     written. */
  uint64_t inserted = 99;
  CHECK(kvex_session_insert(s, "t", rows, &inserted) == KVEX_SESSION_STOPPED && inserted == 99);
  /* The session has stopped here too, yet the answer is about the NULL rows, so arguments are
     judged before the session's state. */
  CHECK(kvex_session_insert(s, "t", NULL, &inserted) == KVEX_INVALID_ARGUMENT);
  /* A refusal with no more cause than its message is its own report. */
  report = kvex_session_last_report(s);
  CHECK(str_eq(report, "Invalid argument: null pointer"));
  kvex_string_destroy(report);

  /* One box over three columns takes 3 * 2 = 6 numbers, two for each column. */
  const double box[] = {0, 10, -1, 1, 0, 1};
  kvex_result* r = kvex_session_range_query(s, "t", box, 3, 1);
  /* A range query reports failure inside its result object instead of a status, so the result
     exists, and has to be destroyed, even when the query failed. */
  CHECK(r && !kvex_result_ok(r) && kvex_result_error(r) && kvex_result_error(r)[0] != 0);
  kvex_result_destroy(r);
  r = kvex_session_range_query(s, "t", NULL, 3, 1);
  CHECK(r && !kvex_result_ok(r));
  kvex_result_destroy(r);
  /* The number of values these counts ask for does not fit 64 bits. They must be refused on the
     counts alone, since box holds only six doubles. */
  r = kvex_session_range_query(s, "t", box, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull);
  CHECK(r && !kvex_result_ok(r) && contains(kvex_result_error(r), "boxes"));
  kvex_result_destroy(r);

  /* A scan of an ended session: the stream it gives fails at its first
   * call, with the session's reason, and never as a clean end. */
  struct ArrowArrayStream stream;
  CHECK(kvex_session_scan(s, "t", box, 3, 1, 0, &stream) == KVEX_OK && stream.release != NULL);
  struct ArrowSchema sch;
  CHECK(stream.get_schema(&stream, &sch) != 0);
  CHECK(stream.get_last_error(&stream) && stream.get_last_error(&stream)[0] != 0);
  struct ArrowArray arr;
  /* In the Arrow stream interface, a return of 0 with a released array means the end of the data,
     so only a nonzero return tells this failure from an empty table. */
  CHECK(stream.get_next(&stream, &arr) != 0);
  stream.release(&stream);
  CHECK(stream.release == NULL);
  /* Refused arguments leave the stream as it was. */
  memset(&stream, 0, sizeof stream);
  CHECK(kvex_session_scan(s, "t", box, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, 0, &stream) == KVEX_INVALID_ARGUMENT);
  CHECK(contains(kvex_last_error(), "boxes") && stream.release == NULL);
  CHECK(kvex_session_scan(s, "t", NULL, 3, 1, 0, &stream) == KVEX_INVALID_ARGUMENT && stream.release == NULL);
  CHECK(kvex_session_scan(s, NULL, box, 3, 1, 0, &stream) == KVEX_INVALID_ARGUMENT);
  CHECK(kvex_session_scan(s, "t", box, 3, 1, 0, NULL) == KVEX_INVALID_ARGUMENT);

  /* Several threads on one session at once, each with its own last error. */
  enum { THREADS = 4 };
  pthread_t threads[THREADS];
  struct caller callers[THREADS];
  for (int i = 0; i < THREADS; ++i) {
    /* Filled in before the thread starts. The array stays in scope until all threads are joined
       below. */
    callers[i].s = s;
    callers[i].wrong = 0;
    CHECK(pthread_create(&threads[i], NULL, call_repeatedly, &callers[i]) == 0);
  }
  for (int i = 0; i < THREADS; ++i) {
    pthread_join(threads[i], NULL);
    CHECK(callers[i].wrong == 0);
  }

  kvex_session_stop(s);
  /* Stopping a second time must be harmless. */
  kvex_session_stop(s);
  st = kvex_session_status(s);
  /* Both states are accepted: a stop may leave the earlier failure in place or turn it into a
     plain end. */
  CHECK(st == KVEX_SESSION_COORDINATOR_ERROR || st == KVEX_SESSION_ENDED);
  kvex_rows_destroy(rows);
  kvex_table_schema_destroy(schema);
  kvex_session_destroy(s);
  kvex_session_destroy(NULL);
  kvex_session_config_destroy(NULL);
  kvex_schema_list_destroy(NULL);
}

/* Leaves a last error that is no null pointer's. */
static void other_error(void) {
  kvex_table_schema* s = NULL;
  /* The status is ignored, since only the error text matters. The refusal leaves s NULL, so there
     is nothing to free. */
  kvex_table_schema_from_json("{", &s);
}

/* Meant for the right side of an && after the call under test: the left side runs first, so the
   text read here is the one that call left. */
static int null_pointer_said(void) { return str_eq(kvex_last_error(), "Invalid argument: null pointer"); }

/* A NULL session is refused by every session function, as any NULL argument
 * is, and none of them crashes. */
static void test_null_session(void) {
  /* Set anew before each call. Otherwise the null pointer text left by one check would satisfy the
     next, even if that call set no error. */
  other_error();
  CHECK(kvex_session_start(NULL) == NULL && null_pointer_said());
  other_error();
  /* The status function returns a state and not a status code, so a NULL session reads as ended
     and only the last error tells why. */
  CHECK(kvex_session_status(NULL) == KVEX_SESSION_ENDED && null_pointer_said());
  kvex_str_vec* nodes = NULL;
  other_error();
  CHECK(kvex_session_list_nodes(NULL, &nodes) == KVEX_INVALID_ARGUMENT && nodes == NULL && null_pointer_said());
  kvex_schema_list* tables = NULL;
  other_error();
  CHECK(kvex_session_list_tables(NULL, &tables) == KVEX_INVALID_ARGUMENT && tables == NULL && null_pointer_said());
  kvex_table_schema* found = NULL;
  other_error();
  CHECK(kvex_session_table_schema(NULL, "t", &found) == KVEX_INVALID_ARGUMENT && found == NULL && null_pointer_said());
  kvex_table_schema* schema = NULL;
  CHECK(kvex_table_schema_new("t", names, types, 3, &schema) == KVEX_OK);
  other_error();
  CHECK(kvex_session_create_table(NULL, schema) == KVEX_INVALID_ARGUMENT && null_pointer_said());
  other_error();
  CHECK(kvex_session_drop_table(NULL, "t") == KVEX_INVALID_ARGUMENT && null_pointer_said());
  kvex_rows* rows = kvex_rows_new(schema);
  uint64_t inserted = 99;
  other_error();
  /* The table name, rows and counter are all valid here, which leaves the NULL session as the sole
     cause. */
  CHECK(kvex_session_insert(NULL, "t", rows, &inserted) == KVEX_INVALID_ARGUMENT && inserted == 99 &&
        null_pointer_said());
  const double box[] = {0, 10, -1, 1, 0, 1};
  other_error();
  kvex_result* r = kvex_session_range_query(NULL, "t", box, 3, 1);
  /* The result has its own wording, "null session", while the last error keeps the general one. */
  CHECK(r && !kvex_result_ok(r) && str_eq(kvex_result_error(r), "Invalid argument: null session"));
  CHECK(null_pointer_said());
  kvex_result_destroy(r);
  other_error();
  struct ArrowArrayStream stream = {0};
  CHECK(kvex_session_scan(NULL, "t", box, 3, 1, 0, &stream) == KVEX_INVALID_ARGUMENT && stream.release == NULL &&
        null_pointer_said());
  other_error();
  CHECK(kvex_session_metrics_json(NULL) == NULL && null_pointer_said());
  other_error();
  CHECK(kvex_session_last_report(NULL) == NULL && null_pointer_said());
  other_error();
  kvex_session_stop(NULL);
  /* kvex_session_stop returns nothing, so the last error is the only place where the refusal
     shows. */
  CHECK(null_pointer_said());
  kvex_session_destroy(NULL);
  kvex_rows_destroy(rows);
  kvex_table_schema_destroy(schema);
}

/* "127.0.0.1:PORT" where nothing listens (a port the system just gave out). */
static void free_address(char* out, size_t size) {
  struct sockaddr_in a;
  /* The port stays 0, which makes bind choose a free one; getsockname then reads the chosen port
     back into a. */
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  /* Each step runs only if those before it worked. If one fails, port 1 is used instead. */
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr*)&a, &len) != 0)
    a.sin_port = htons(1);
  /* The socket never listened and is closed before the address is used, so a connection attempt
     there is refused. */
  if (fd >= 0) close(fd);
  snprintf(out, size, "127.0.0.1:%u", (unsigned)ntohs(a.sin_port));
}

/* While no ZooKeeper server answers, the state's reason says why for each
 * server tried. */
static void test_connecting_says_why(void) {
  char at[64], want[160];
  free_address(at, sizeof at);
  snprintf(want, sizeof want, "connecting to %s: Connection refused", at);
  kvex_session_config* cfg = kvex_session_config_new(at);
  kvex_session* s = kvex_session_start(cfg);
  kvex_session_config_destroy(cfg);
  CHECK(s != NULL);
  if (!s) return;
  int seen = 0;
  for (int i = 0; i < 600 && !seen; ++i) {
    /* The status call must come first, since it is what puts the reason into the last error. The
       session stays disconnected while it keeps trying, so the loop waits for the text and not for
       a state, for about 30 seconds. */
    seen = kvex_session_status(s) == KVEX_SESSION_DISCONNECTED && str_eq(kvex_last_error(), want);
    if (!seen) pause_briefly();
  }
  CHECK(seen);
  /* Unlike in test_failed_session, the session has no outcome yet when it is stopped. */
  kvex_session_stop(s);
  kvex_session_destroy(s);
}

/* TLS settings reach the session: trust that cannot be read fails it,
 * naming the file, before anything is sent. */
static void test_tls_settings(void) {
  CHECK(kvex_session_config_set_zk_tls(NULL, NULL, NULL, NULL) == KVEX_INVALID_ARGUMENT);
  kvex_session_config* cfg = kvex_session_config_new("tcp+tls://127.0.0.1:1");
  CHECK(kvex_session_config_set_zk_tls(cfg, NULL, "client.pem", NULL) == KVEX_INVALID_ARGUMENT);
  CHECK(contains(kvex_last_error(), "a client certificate and its key go together"));
  /* Empty strings for the certificate and its key count as not given, so this pair passes where
     "client.pem" without a key did not. */
  CHECK(kvex_session_config_set_zk_tls(cfg, "/nonexistent/ca.pem", "", "") == KVEX_OK);
  kvex_session* s = kvex_session_start(cfg);
  kvex_session_config_destroy(cfg);
  CHECK(s != NULL);
  if (!s) return;
  kvex_session_state st = wait_decided(s);
  CHECK(st == KVEX_SESSION_COORDINATOR_ERROR);
  CHECK(contains(kvex_last_error(), "TLS setting: cannot use the CA file \"/nonexistent/ca.pem\""));
  /* Destroyed without a stop before it, which has to work as well. */
  kvex_session_destroy(s);
}

/* Credentials and the schema ACL: what each setting refuses, and that a
 * NULL configuration is refused by every setter, none of them crashing. */
static void test_auth_settings(void) {
  CHECK(kvex_session_config_set_zk_auth(NULL, "digest", "u:p") == KVEX_INVALID_ARGUMENT);
  CHECK(kvex_session_config_set_schema_acl(NULL, "world:anyone:r") == KVEX_INVALID_ARGUMENT);
  CHECK(kvex_session_config_set_liveness(NULL, KVEX_LIVENESS_ALL_NODES_LIVE) == KVEX_INVALID_ARGUMENT);
  kvex_session_config* cfg = kvex_session_config_new("127.0.0.1:1");
  CHECK(kvex_session_config_set_zk_auth(cfg, "digest", NULL) == KVEX_INVALID_ARGUMENT);
  CHECK(contains(kvex_last_error(), "a scheme needs its credentials"));
  CHECK(kvex_session_config_set_zk_auth(cfg, "digest", "alice:secret") == KVEX_OK);
  CHECK(kvex_session_config_set_zk_auth(cfg, NULL, NULL) == KVEX_OK); /* removed */
  CHECK(kvex_session_config_set_schema_acl(cfg, "auth::cdrwa,world:anyone:r") == KVEX_OK);
  /* "r" is a permission letter, as in the entry accepted above, but "x" is not; one bad letter
     refuses the whole list. */
  CHECK(kvex_session_config_set_schema_acl(cfg, "world:anyone:rx") == KVEX_INVALID_ARGUMENT);
  CHECK(contains(kvex_last_error(), "Invalid schema ACL: invalid ACL entry \"world:anyone:rx\""));
  CHECK(kvex_session_config_set_schema_acl(cfg, "world") == KVEX_INVALID_ARGUMENT);
  CHECK(kvex_session_config_set_schema_acl(cfg, NULL) == KVEX_OK); /* the default again */
  kvex_session_config_destroy(cfg);
}

/* Time settings in seconds: what is taken and what is refused, naming both. */
static void test_timeout_settings(void) {
  static const struct {
    double response, call;
    kvex_status status;
  } cases[] = {
      {120.0, 300.0, KVEX_OK},
      {1e-9, 0.25, KVEX_OK}, /* down to a nanosecond */
      {1e12, 1e12, KVEX_OK}, /* the longest taken */
      {0.0, 300.0, KVEX_INVALID_ARGUMENT},
      {120.0, -1.0, KVEX_INVALID_ARGUMENT},
      {INFINITY, 1.0, KVEX_INVALID_ARGUMENT},
      {NAN, 1.0, KVEX_INVALID_ARGUMENT},
      {1.0, 1.000001e12, KVEX_INVALID_ARGUMENT},
  };
  kvex_session_config* cfg = kvex_session_config_new("127.0.0.1:1");
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    /* Either value alone is enough for a refusal. NaN compares false with everything, so a test
       for "not above 0" catches it where a test for "0 or less" would let it through. */
    CHECK(kvex_session_config_set_timeouts(cfg, cases[k].response, cases[k].call) == cases[k].status);
    if (cases[k].status != KVEX_OK) CHECK(contains(kvex_last_error(), "each must be a number of seconds above 0"));
  }
  CHECK(kvex_session_config_set_timeouts(NULL, 1.0, 1.0) == KVEX_INVALID_ARGUMENT);
  kvex_session_config_destroy(cfg);
}

/* All tests run even if earlier ones failed; the exit status is 1 as soon as one check did not
   hold. */
int main(void) {
  test_schema_building();
  test_schema_refusals();
  test_failed_session();
  test_null_session();
  test_connecting_says_why();
  test_tls_settings();
  test_auth_settings();
  test_timeout_settings();
  return check_report();
}
