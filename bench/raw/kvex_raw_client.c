/* kvex-raw-client: the storage nodes' wire protocol spoken from plain C, with
 * no driver code, to measure what the driver is compared against.
 *
 *   kvex-raw-client bulk-epoll   --table T [--dims D | --box ...] [--rounds N] [--into M] ADDR...
 *   kvex-raw-client bulk-threads --table T [--dims D | --box ...] [--rounds N] ADDR...
 *   kvex-raw-client fanout       --table T --box LO,HI[,LO,HI...] [--rounds N] [--warmup W]
 *                                [--threads K] ADDR...
 *   kvex-raw-client insert       --table T --row-size S --rows-file F [--frame-rows K]
 *                                [--repeat R] [--rounds N] ADDR...
 *
 * ADDR is HOST:PORT (or [V6]:PORT); several may be given, as separate
 * arguments or separated by commas. Each mode prints one line of
 * `key=value` pairs on stdout; errors go to stderr with exit status 1
 * (2 for a usage error).
 *
 * Frames, all little-endian:
 *   request:  GUID (16: low half, high half) | size (u32: opcode and body) |
 *             opcode (u32) | body
 *   response: GUID (16, the request's) | size (u32: body) | body
 * Range query (opcode 9) body: name length (u32) | name | box count (u32) |
 *   per box: dimension count (u32), then (lower, upper) f64 pairs.
 * Its response: row data length (u32) | row count (u32) | row data |
 *   status (u32) | message (u32 length + bytes) | row type | query id |
 *   row type name | exec time (u64).
 * Insert (opcode 5) body: name length (u32) | name | row count (u32) |
 *   row size (u32) | rows. Its response: stored rows (i32, -1 when refused).
 *
 * Every connection numbers its requests from 1 like a driver connection, and
 * every response must carry the GUID of its request.
 *
 * Where bulk-epoll puts a response body (--into):
 *   fresh          malloc'd anew for every query, as a driver's result is
 *                  (pages faulted in one by one as the bytes come);
 *   populate       fresh, each 4 MiB piece made present (MADV_POPULATE_WRITE)
 *                  just before its bytes are read;
 *   huge           fresh, 2 MiB-aligned, with MADV_HUGEPAGE given first;
 *   huge-populate  both;
 *   warm           one buffer per node kept across rounds (a warm-up round
 *                  first), the cost of the copy alone;
 *   discard        dropped by the kernel (MSG_TRUNC): how fast the node
 *                  sends, with nothing copied on this side.
 * It also prints the longest single read call (max_read_ms): a fault that
 * stalls shows there.
 */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <float.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* Builds request frames by hand, sends them to the listed nodes over TCP, checks the answers and
   prints timings. main picks one of four run functions from the parsed options; each opens
   connections, starts threads if its mode has them, and times rounds of sending and receiving. A
   conn numbers its own requests, so it belongs to one thread at a time and its answers must come
   in the order of its requests. Threads meet at barriers, which also decide when results may be
   read or freed. A wire error ends the whole process through die. */
enum { OP_INSERT = 5, OP_RANGE_QUERY = 9 };
enum { REQ_HEADER = 24, RESP_HEADER = 20 };
enum { STAGING = 65536 };
enum { MAX_NODES = 64 };

/* ---- small helpers ------------------------------------------------------ */

static void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("kvex-raw-client: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  /* Ends the process from whichever thread calls it. Callers rely on this and go on as if the
     failed step had worked. */
  exit(1);
}

static void* xmalloc(size_t n) {
  /* malloc(0) may return null, which would look like a lack of memory, so an empty response body
     still gets one byte. */
  void* p = malloc(n ? n : 1);
  if (!p) die("out of memory (%zu bytes)", n);
  return p;
}

static void put_u32(uint8_t* p, uint32_t v) {
  /* Shifting gives the same bytes on any host and needs no alignment of p: 0x0102 becomes 02 01 00
     00. */
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

static void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get_u32(const uint8_t* p) {
  /* Each byte is widened before its shift; as a plain int, p[3] << 24 could run into the sign bit. */
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t get_u64(const uint8_t* p) { return (uint64_t)get_u32(p) | (uint64_t)get_u32(p + 4) << 32; }

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int cmp_double(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  /* Compares instead of subtracting, since a difference of 0.3 turned into an int would be 0 and
     read as equal. */
  return x < y ? -1 : x > y;
}

/* The value below which a fraction q of the sorted values lie, interpolated
 * between neighbours. */
static double quantile(const double* sorted, size_t n, double q) {
  if (n == 0) return 0;
  /* For 10, 20, 30, 40 and q = 0.5 the position is 1.5, so the result is 20 + 10 * 0.5 = 25. */
  const double at = q * (double)(n - 1);
  const size_t i = (size_t)at;
  if (i + 1 >= n) return sorted[n - 1];
  return sorted[i] + (sorted[i + 1] - sorted[i]) * (at - (double)i);
}

/* ---- connections ------------------------------------------------------- */

struct conn {
  char addr[128];
  int fd;
  /* Starts at 0 and is raised before use, so the first request has number 1. check_guid compares
     answers with the current value. */
  uint64_t guid_lo, guid_hi; /* of the last request sent */
  /* Overwritten by the next read_response without fresh, so a body in it has to be used before
     that. */
  uint8_t* buf;              /* a reusable body buffer (fanout) */
  size_t cap;
};

static int connect_addr(const char* addr) {
  char host[128];
  /* Splitting at the last colon leaves the colons of a bracketed V6 address in the host. The
     brackets are cut off below, as getaddrinfo takes the bare address. */
  const char* colon = strrchr(addr, ':');
  if (!colon || colon == addr || !colon[1]) die("address \"%s\" is not HOST:PORT", addr);
  size_t hl = (size_t)(colon - addr);
  const char* h = addr;
  if (hl >= 2 && addr[0] == '[' && addr[hl - 1] == ']') {
    ++h;
    hl -= 2;
  }
  if (hl >= sizeof host) die("host of \"%s\" too long", addr);
  memcpy(host, h, hl);
  host[hl] = 0;
  struct addrinfo hints, *res = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const int rc = getaddrinfo(host, colon + 1, &hints, &res);
  if (rc != 0) die("cannot resolve %s: %s", addr, gai_strerror(rc));
  int fd = -1;
  /* Tries the resolved addresses in turn until one connects, so a name with V6 and V4 addresses
     works when just one of them is served. fd goes back to -1 after a failed connect, which the
     test after the loop relies on. */
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) die("cannot connect to %s: %s", addr, strerror(errno));
  const int one = 1;
  /* Without TCP_NODELAY a small frame could be held back until earlier data is acknowledged, and
     that wait would enter the measured times. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

/* The next GUID of the connection, written at `p`. */
static void next_guid(struct conn* c, uint8_t* p) {
  /* Carries into the high half when the low half wraps to 0, so the two act as one 128-bit
     counter. */
  if (++c->guid_lo == 0) ++c->guid_hi;
  put_u64(p, c->guid_lo);
  put_u64(p + 8, c->guid_hi);
}

static void check_guid(const struct conn* c, const uint8_t* hdr) {
  /* Needs the counter to stand at the request being answered. With one request in flight it
     already does; inserter_main, with many, steps it along itself. */
  if (get_u64(hdr) != c->guid_lo || get_u64(hdr + 8) != c->guid_hi)
    die("%s answered with GUID %llu, not %llu", c->addr, (unsigned long long)get_u64(hdr),
        (unsigned long long)c->guid_lo);
}

static void write_all(const struct conn* c, const struct iovec* iov_in, int n) {
  struct iovec iov[8];
  if (n > 8) die("too many pieces");
  /* Works on a copy, because a partial write changes the base and length of a piece. */
  memcpy(iov, iov_in, sizeof(struct iovec) * (size_t)n);
  struct iovec* v = iov;
  while (n > 0) {
    const ssize_t w = writev(c->fd, v, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die("write to %s: %s", c->addr, strerror(errno));
    }
    size_t left = (size_t)w;
    /* Drops the pieces that went out whole, then shortens the one cut in the middle. With pieces
       of 24 and 100 bytes and 30 written, the first is dropped and the second goes on at offset 6
       with 94 left. */
    while (n > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = (uint8_t*)v->iov_base + left;
      v->iov_len -= left;
    }
  }
}

/* Returns at least one byte or ends the process, so the loops that call it get closer to their end
   with each call. */
static size_t read_some(const struct conn* c, uint8_t* dst, size_t n) {
  for (;;) {
    const ssize_t r = read(c->fd, dst, n);
    if (r > 0) return (size_t)r;
    if (r == 0) die("%s closed the connection", c->addr);
    if (errno != EINTR) die("read from %s: %s", c->addr, strerror(errno));
  }
}

static void read_exact(const struct conn* c, uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) got += read_some(c, dst + got, n - got);
}

/* Reads one whole response on a blocking socket: the first read goes to
 * `staging`; the body then goes to a buffer of its size, freshly allocated
 * when `fresh` (the caller frees it), else the connection's own. Only one
 * request is in flight, so no read can run past the response. */
static uint8_t* read_response(struct conn* c, uint8_t* staging, uint32_t* size_out, int fresh) {
  /* The first reads ask for all the room in staging, not just the header, so a short response can
     arrive whole in one system call. */
  size_t got = 0;
  while (got < RESP_HEADER) got += read_some(c, staging + got, STAGING - got);
  check_guid(c, staging);
  const uint32_t size = get_u32(staging + 16);
  /* Also keeps the copy below inside body, and the remaining length passed to read_exact from
     wrapping around. */
  if (got - RESP_HEADER > size) die("%s sent bytes after its response", c->addr);
  uint8_t* body;
  if (fresh) {
    body = xmalloc(size);
  } else {
    /* Grows to the largest response so far and is then reused, so later rounds need no allocation.
       The old contents are not needed, so nothing is copied over. */
    if (c->cap < size) {
      free(c->buf);
      c->cap = size;
      c->buf = xmalloc(size);
    }
    body = c->buf;
  }
  /* Moves the body bytes that came with the header; the rest is read straight into place. For a
     body of 100,000 bytes and a first read of 65,536, 65,516 are copied and 34,484 are still to be
     read. */
  memcpy(body, staging + RESP_HEADER, got - RESP_HEADER);
  read_exact(c, body + (got - RESP_HEADER), size - (got - RESP_HEADER));
  *size_out = size;
  return body;
}

/* ---- range queries ----------------------------------------------------- */

struct query {
  uint8_t* frame; /* header and body; the GUID is filled in per send */
  size_t len;
};

static struct query range_query_frame(const char* table, const double* bounds, uint32_t dims) {
  const size_t name = strlen(table);
  /* For a 5-byte name and one dimension the body is 4 + 5 + 4 + 4 + 16 = 33 bytes and the frame
     57. The size field then says 37, as it counts the opcode but neither the GUID nor itself. */
  const size_t body = 4 + name + 4 + 4 + (size_t)dims * 16;
  struct query q = {xmalloc(REQ_HEADER + body), REQ_HEADER + body};
  uint8_t* p = q.frame;
  memset(p, 0, 16);
  put_u32(p + 16, (uint32_t)(4 + body));
  put_u32(p + 20, OP_RANGE_QUERY);
  p += REQ_HEADER;
  put_u32(p, (uint32_t)name);
  memcpy(p + 4, table, name);
  p += 4 + name;
  put_u32(p, 1); /* one box */
  put_u32(p + 4, dims);
  p += 8;
  for (uint32_t i = 0; i < 2 * dims; ++i) {
    uint64_t bits;
    /* Takes over the bits of the double unchanged so that put_u64 can order the bytes; a cast
       would convert the number instead. */
    memcpy(&bits, &bounds[i], 8);
    put_u64(p + 8 * i, bits);
  }
  return q;
}

struct answer {
  uint64_t rows;
  uint64_t data_bytes;
};

/* Row count and row bytes of a range-query response body; a status other
 * than 0 ends the program with the node's message. */
static struct answer range_answer(const struct conn* c, const uint8_t* body, uint32_t size) {
  /* 12 bytes are the length, the count and the status around empty row data, the least that the
     reads below need. */
  if (size < 12) die("%s sent a range-query response of %u bytes", c->addr, size);
  const uint32_t len = get_u32(body), count = get_u32(body + 4);
  /* Adds in 64 bits, since a len near the 32-bit limit would wrap and pass. In a response of 100
     bytes len may be at most 88, which puts the status in the last 4 bytes. */
  if ((uint64_t)len + 12 > size) die("%s sent %u row bytes in a response of %u", c->addr, len, size);
  const uint32_t status = get_u32(body + 8 + len);
  if (status != 0) {
    /* When the message's length field or text does not fit in the body, mlen becomes 0 and the
       status is printed alone. The text has no terminator, so its length goes to %.*s. */
    uint32_t mlen = (uint64_t)len + 16 <= size ? get_u32(body + 12 + len) : 0;
    if ((uint64_t)len + 16 + mlen > size) mlen = 0;
    die("%s answered with status %u: %.*s", c->addr, status, (int)mlen, (const char*)body + 16 + len);
  }
  return (struct answer){count, len};
}

/* ---- options ----------------------------------------------------------- */

struct options {
  const char* mode;
  const char* table;
  double bounds[64];
  uint32_t dims;
  int have_box;
  long rounds;
  long warmup;
  long row_size;
  const char* rows_file;
  long frame_rows;
  long repeat;
  long threads;
  int into;
  const char* addrs[MAX_NODES];
  int n_addrs;
};

static void usage(void) {
  fputs(
      "usage:\n"
      "  kvex-raw-client bulk-epoll   --table T [--dims D | --box LO,HI,...] [--rounds N]\n"
      "                               [--into fresh|populate|huge|huge-populate|warm|discard] ADDR...\n"
      "  kvex-raw-client bulk-threads --table T [--dims D | --box LO,HI,...] [--rounds N] ADDR...\n"
      "  kvex-raw-client fanout       --table T --box LO,HI[,LO,HI...] [--rounds N] [--warmup W]\n"
      "                               [--threads K] ADDR...\n"
      "  kvex-raw-client insert       --table T --row-size S --rows-file F [--frame-rows K]\n"
      "                               [--repeat R] [--rounds N] ADDR...\n"
      "ADDR: HOST:PORT of a storage node; several, or a comma-separated list.\n"
      "bulk modes query one box of D dimensions (default 1), each [-DBL_MAX, DBL_MAX].\n",
      stderr);
  exit(2);
}

static long parse_long(const char* s, const char* what, long min) {
  char* end;
  errno = 0;
  const long v = strtol(s, &end, 10);
  /* end == s catches an empty argument, *end trailing text as in "10k", and errno a value outside
     the range of long. */
  if (errno || *end || end == s || v < min) {
    fprintf(stderr, "kvex-raw-client: %s must be a whole number of at least %ld, not \"%s\"\n", what, min, s);
    usage();
  }
  return v;
}

static void parse_box(struct options* o, const char* s) {
  size_t n = 0;
  const char* p = s;
  while (*p) {
    char* end;
    /* Tested before the store, so a 65th bound ends the program instead of landing past the array. */
    if (n == sizeof o->bounds / sizeof o->bounds[0]) die("too many bounds in --box");
    o->bounds[n++] = strtod(p, &end);
    if (end == p || (*end && *end != ',')) {
      fprintf(stderr, "kvex-raw-client: --box takes numbers separated by commas, not \"%s\"\n", s);
      usage();
    }
    /* Steps over a comma or stays on the terminator, so a comma at the very end is accepted:
       "0,5," gives two bounds. */
    p = *end ? end + 1 : end;
  }
  if (n == 0 || n % 2) {
    fputs("kvex-raw-client: --box takes (lower, upper) pairs\n", stderr);
    usage();
  }
  o->dims = (uint32_t)(n / 2);
  o->have_box = 1;
}

static void add_addrs(struct options* o, const char* arg) {
  const char* p = arg;
  while (*p) {
    const char* comma = strchr(p, ',');
    const size_t len = comma ? (size_t)(comma - p) : strlen(p);
    /* Empty items are passed over: "a,,b" gives two addresses. */
    if (len > 0) {
      if (o->n_addrs == MAX_NODES) die("more than %d nodes", MAX_NODES);
      char* a = xmalloc(len + 1);
      memcpy(a, p, len);
      a[len] = 0;
      o->addrs[o->n_addrs++] = a;
    }
    p += len + (comma ? 1 : 0);
  }
}

enum into { INTO_FRESH, INTO_POPULATE, INTO_HUGE, INTO_HUGE_POPULATE, INTO_WARM, INTO_DISCARD };
static const char* const into_names[] = {"fresh", "populate", "huge", "huge-populate", "warm", "discard"};

static int parse_into(const char* s) {
  for (int i = 0; i < (int)(sizeof into_names / sizeof into_names[0]); ++i)
    if (!strcmp(s, into_names[i])) return i;
  fprintf(stderr, "kvex-raw-client: --into takes fresh, populate, huge, huge-populate, warm or discard, not \"%s\"\n",
          s);
  usage();
  return 0;
}

static struct options parse_args(int argc, char** argv) {
  struct options o;
  memset(&o, 0, sizeof o);
  o.dims = 1;
  o.rounds = -1;
  o.warmup = 100;
  o.repeat = 1;
  o.threads = 1;
  if (argc < 2) usage();
  o.mode = argv[1];
  if (strcmp(o.mode, "bulk-epoll") && strcmp(o.mode, "bulk-threads") && strcmp(o.mode, "fanout") &&
      strcmp(o.mode, "insert")) {
    fprintf(stderr, "kvex-raw-client: unknown mode \"%s\"\n", o.mode);
    usage();
  }
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    if (a[0] != '-' || a[1] != '-') {
      add_addrs(&o, a);
      continue;
    }
    if (!v) usage();
    ++i;
    if (!strcmp(a, "--table"))
      o.table = v;
    else if (!strcmp(a, "--dims"))
      o.dims = (uint32_t)parse_long(v, "--dims", 0);
    else if (!strcmp(a, "--box"))
      parse_box(&o, v);
    else if (!strcmp(a, "--rounds"))
      o.rounds = parse_long(v, "--rounds", 1);
    else if (!strcmp(a, "--warmup"))
      o.warmup = parse_long(v, "--warmup", 0);
    else if (!strcmp(a, "--row-size"))
      o.row_size = parse_long(v, "--row-size", 1);
    else if (!strcmp(a, "--rows-file"))
      o.rows_file = v;
    else if (!strcmp(a, "--frame-rows"))
      o.frame_rows = parse_long(v, "--frame-rows", 1);
    else if (!strcmp(a, "--repeat"))
      o.repeat = parse_long(v, "--repeat", 1);
    else if (!strcmp(a, "--threads"))
      o.threads = parse_long(v, "--threads", 1);
    else if (!strcmp(a, "--into"))
      o.into = parse_into(v);
    else {
      fprintf(stderr, "kvex-raw-client: unknown option %s\n", a);
      usage();
    }
  }
  if (!o.table) {
    fputs("kvex-raw-client: --table is required\n", stderr);
    usage();
  }
  if (o.n_addrs == 0) {
    fputs("kvex-raw-client: no node address\n", stderr);
    usage();
  }
  if (!o.have_box) {
    if (o.dims > 32) die("--dims of at most 32");
    for (uint32_t d = 0; d < o.dims; ++d) {
      o.bounds[2 * d] = -DBL_MAX;
      o.bounds[2 * d + 1] = DBL_MAX;
    }
  }
  return o;
}

static struct conn* open_all(const struct options* o) {
  struct conn* cs = xmalloc(sizeof(struct conn) * (size_t)o->n_addrs);
  /* Sets the GUID counters to 0 and leaves each conn with no buffer and cap 0, the state from
     which read_response grows it. */
  memset(cs, 0, sizeof(struct conn) * (size_t)o->n_addrs);
  for (int i = 0; i < o->n_addrs; ++i) {
    snprintf(cs[i].addr, sizeof cs[i].addr, "%s", o->addrs[i]);
    cs[i].fd = connect_addr(o->addrs[i]);
  }
  return cs;
}

/* When one thread began and ended its part of a round. Each thread takes
 * its own times: after a barrier, the main thread may run late on a busy
 * machine. */
struct window {
  double t0, t1;
};

/* From the first thread's start to the last one's end. */
static double span(const struct window* w, int n) {
  /* The threads overlap, so their times are not added: windows of 1.0 to 3.0 and 1.5 to 3.5 give
     2.5. n must be at least 1. */
  double first = w[0].t0, last = w[0].t1;
  for (int i = 1; i < n; ++i) {
    if (w[i].t0 < first) first = w[i].t0;
    if (w[i].t1 > last) last = w[i].t1;
  }
  return last - first;
}

/* Sorts the times of the rounds, prints them, and returns their median. */
static double print_times(double* s, long n) {
  /* Sorts in place, so the order of the rounds is lost. The output line is left open for the
     caller's rates. */
  qsort(s, (size_t)n, sizeof *s, cmp_double);
  const double median = quantile(s, (size_t)n, 0.5);
  printf("median_s=%.6f min_s=%.6f max_s=%.6f", median, s[0], s[n - 1]);
  return median;
}

/* ---- bulk-epoll -------------------------------------------------------- */

struct epoll_node {
  struct conn* c;
  const uint8_t* out; /* the request frame, while not all written */
  size_t out_len, out_off;
  uint8_t hdr[RESP_HEADER];
  size_t hdr_got;
  uint8_t* body;
  uint32_t size;
  size_t got;
  size_t present; /* populate modes: bytes of the body made present so far */
  int done;
  int into;
  uint8_t* keep; /* warm: the node's buffer, kept across rounds */
  size_t keep_cap;
  void* map; /* huge modes: the mapping that holds the body */
  size_t map_len;
  double max_read;  /* the longest read call, in seconds */
  uint8_t first[8]; /* discard: the body's first bytes */
};

enum { HUGE_PAGE = 2 << 20, POPULATE_PIECE = 4 << 20 };

/* A buffer for a body of `size` bytes in the node's --into form. */
static uint8_t* body_buffer(struct epoll_node* e, size_t size) {
  switch (e->into) {
    case INTO_HUGE:
    case INTO_HUGE_POPULATE: {
      /* 2 MiB-aligned inside a larger mapping, so that every page of the
       * body can be a huge one. */
      e->map_len = size + HUGE_PAGE;
      e->map = mmap(NULL, e->map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (e->map == MAP_FAILED) die("mmap of %zu bytes: %s", e->map_len, strerror(errno));
      uint8_t* p = (uint8_t*)(((uintptr_t)e->map + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1));
#ifdef MADV_HUGEPAGE
      madvise(p, (size + HUGE_PAGE - 1) & ~(size_t)(HUGE_PAGE - 1), MADV_HUGEPAGE);
#endif
      return p;
    }
    case INTO_WARM:
      if (e->keep_cap < size) {
        free(e->keep);
        e->keep = xmalloc(size);
        e->keep_cap = size;
      }
      return e->keep;
    default: return xmalloc(size);
  }
}

static void free_body(struct epoll_node* e) {
  if (e->into == INTO_HUGE || e->into == INTO_HUGE_POPULATE) {
    if (e->map) munmap(e->map, e->map_len);
    e->map = NULL;
  } else if (e->into != INTO_WARM) {
    free(e->body);
  }
  e->body = NULL;
}

/* How much of the body the next read may fill: in the populate modes, the
 * next piece is made present first. */
static size_t body_room(struct epoll_node* e) {
  const size_t left = e->size - e->got;
  if (e->into != INTO_POPULATE && e->into != INTO_HUGE_POPULATE) return left;
  if (e->present == e->got && left > 0) {
    const size_t piece = left < POPULATE_PIECE ? left : POPULATE_PIECE;
#ifdef MADV_POPULATE_WRITE
    /* Whole pages only: the edges are faulted in by the read. */
    const uintptr_t first = ((uintptr_t)(e->body + e->got) + 4095) & ~(uintptr_t)4095;
    const uintptr_t last = ((uintptr_t)(e->body + e->got + piece)) & ~(uintptr_t)4095;
    if (last > first) madvise((void*)first, last - first, MADV_POPULATE_WRITE);
#endif
    e->present += piece;
  }
  return e->present - e->got;
}

static void set_nonblocking(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) die("fcntl: %s", strerror(errno));
}

/* Writes what the socket takes of the request; 1 once it is all out. */
static int epoll_send(struct epoll_node* e) {
  while (e->out_off < e->out_len) {
    const ssize_t w = write(e->c->fd, e->out + e->out_off, e->out_len - e->out_off);
    if (w < 0) {
      if (errno == EINTR) continue;
      /* A full socket buffer is no error: out_off keeps the place, and the next call goes on from
         there once epoll reports room. */
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      die("write to %s: %s", e->c->addr, strerror(errno));
    }
    e->out_off += (size_t)w;
  }
  return 1;
}

/* Reads what the socket holds of the response; 1 once it is whole. */
static int epoll_receive(struct epoll_node* e, uint8_t* staging) {
  while (!e->done) {
    uint8_t* dst;
    size_t want;
    int flags = 0;
    if (e->hdr_got < RESP_HEADER) {
      dst = staging;
      want = STAGING;
    } else if (e->into == INTO_DISCARD) {
      dst = staging;
      want = e->size - e->got;
      flags = MSG_TRUNC;
    } else {
      dst = e->body + e->got;
      want = body_room(e);
    }
    const double t0 = now_s();
    const ssize_t r = recv(e->c->fd, dst, want, flags);
    const double took = now_s() - t0;
    if (took > e->max_read) e->max_read = took;
    if (r == 0) die("%s closed the connection", e->c->addr);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      die("read from %s: %s", e->c->addr, strerror(errno));
    }
    size_t n = (size_t)r;
    if (e->hdr_got < RESP_HEADER) {
      const size_t h = RESP_HEADER - e->hdr_got < n ? RESP_HEADER - e->hdr_got : n;
      memcpy(e->hdr + e->hdr_got, staging, h);
      e->hdr_got += h;
      if (e->hdr_got == RESP_HEADER) {
        check_guid(e->c, e->hdr);
        e->size = get_u32(e->hdr + 16);
        if (n - h > e->size) die("%s sent bytes after its response", e->c->addr);
        /* The whole body, sized from the header, takes the bytes that came
         * in with the header. */
        if (e->into == INTO_DISCARD) {
          if (e->size < 8 || n - h < 8) die("%s sent a range-query response too short to count", e->c->addr);
          memcpy(e->first, staging + h, 8);
          e->body = NULL;
        } else {
          e->body = body_buffer(e, e->size);
          memcpy(e->body, staging + h, n - h);
        }
        e->got = n - h;
        e->present = e->got;
      }
    } else {
      e->got += n;
    }
    if (e->hdr_got == RESP_HEADER && e->got == e->size) e->done = 1;
  }
  return 1;
}

static int run_bulk_epoll(const struct options* o) {
  struct conn* cs = open_all(o);
  const int n = o->n_addrs;
  const struct query q = range_query_frame(o->table, o->bounds, o->dims);
  uint8_t* frames = xmalloc(q.len * (size_t)n);
  uint8_t* staging = xmalloc(STAGING);
  struct epoll_node* es = xmalloc(sizeof *es * (size_t)n);
  memset(es, 0, sizeof *es * (size_t)n);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1: %s", strerror(errno));
  for (int i = 0; i < n; ++i) {
    set_nonblocking(cs[i].fd);
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev) < 0) die("epoll_ctl: %s", strerror(errno));
    es[i].c = &cs[i];
    es[i].into = o->into;
  }
  const long rounds = o->rounds > 0 ? o->rounds : 1;
  /* A warm buffer is warm only after a round has written it. */
  const long warmup = o->into == INTO_WARM ? 1 : 0;
  double* secs = xmalloc(sizeof(double) * (size_t)rounds);
  struct answer total = {0, 0};
  uint64_t bytes = 0;
  double max_read = 0;
  for (long r = -warmup; r < rounds; ++r) {
    for (int i = 0; i < n; ++i) {
      struct epoll_node* e = &es[i];
      memcpy(frames + q.len * (size_t)i, q.frame, q.len);
      next_guid(&cs[i], frames + q.len * (size_t)i);
      e->out = frames + q.len * (size_t)i;
      e->out_len = q.len;
      e->out_off = e->hdr_got = e->got = e->present = 0;
      e->size = 0;
      e->done = 0;
      e->max_read = 0;
    }
    const double t0 = now_s();
    int pending = n;
    for (int i = 0; i < n; ++i) {
      if (!epoll_send(&es[i])) {
        struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT, .data.u32 = (uint32_t)i};
        epoll_ctl(ep, EPOLL_CTL_MOD, cs[i].fd, &ev);
      }
    }
    struct epoll_event evs[MAX_NODES];
    while (pending > 0) {
      const int k = epoll_wait(ep, evs, MAX_NODES, -1);
      if (k < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait: %s", strerror(errno));
      }
      for (int j = 0; j < k; ++j) {
        struct epoll_node* e = &es[evs[j].data.u32];
        if ((evs[j].events & EPOLLOUT) && epoll_send(e)) {
          struct epoll_event ev = {.events = EPOLLIN, .data.u32 = evs[j].data.u32};
          epoll_ctl(ep, EPOLL_CTL_MOD, e->c->fd, &ev);
        }
        if ((evs[j].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !e->done && epoll_receive(e, staging)) --pending;
      }
    }
    const double took = now_s() - t0;
    if (r >= 0) secs[r] = took;
    total = (struct answer){0, 0};
    bytes = 0;
    for (int i = 0; i < n; ++i) {
      struct epoll_node* e = &es[i];
      /* Dropped bodies are counted from their first bytes (the row block's
       * length and row count), which came in with the header. */
      const struct answer a = e->into == INTO_DISCARD ? (struct answer){get_u32(e->first + 4), get_u32(e->first)}
                                                      : range_answer(&cs[i], e->body, e->size);
      total.rows += a.rows;
      total.data_bytes += a.data_bytes;
      bytes += RESP_HEADER + (uint64_t)e->size;
      if (r >= 0 && e->max_read > max_read) max_read = e->max_read;
      free_body(e);
    }
  }
  printf("mode=bulk-epoll into=%s nodes=%d rounds=%ld rows=%llu data_bytes=%llu bytes=%llu ", into_names[o->into], n,
         rounds, (unsigned long long)total.rows, (unsigned long long)total.data_bytes, (unsigned long long)bytes);
  const double med = print_times(secs, rounds);
  printf(" mib_per_s=%.1f rows_per_s=%.0f max_read_ms=%.3f\n", (double)bytes / 1048576.0 / med,
         (double)total.rows / med, max_read * 1e3);
  return 0;
}

/* ---- bulk-threads ------------------------------------------------------ */

struct reader {
  pthread_t tid;
  struct conn* c;
  const struct query* q;
  pthread_barrier_t *start, *end;
  const long* rounds;
  uint8_t* body;
  uint32_t size;
  struct window* w;
};

static void* reader_main(void* arg) {
  struct reader* rd = arg;
  uint8_t* staging = xmalloc(STAGING);
  uint8_t* frame = xmalloc(rd->q->len);
  memcpy(frame, rd->q->frame, rd->q->len);
  for (long r = 0; r < *rd->rounds; ++r) {
    next_guid(rd->c, frame);
    /* Each round passes start twice: here, to begin together, and after end, once main has freed
       the bodies. Main makes the same three waits in the same order; one wait more or less on
       either side would block both. */
    pthread_barrier_wait(rd->start);
    rd->w->t0 = now_s();
    const struct iovec iov = {frame, rd->q->len};
    write_all(rd->c, &iov, 1);
    /* The body is freshly allocated and handed to main through rd. Main frees it before the second
       wait on start, after which the pointer may be overwritten. */
    rd->body = read_response(rd->c, staging, &rd->size, 1);
    rd->w->t1 = now_s();
    pthread_barrier_wait(rd->end);
    pthread_barrier_wait(rd->start); /* the main thread has taken the answer */
  }
  free(frame);
  free(staging);
  return NULL;
}

static int run_bulk_threads(const struct options* o) {
  struct conn* cs = open_all(o);
  const int n = o->n_addrs;
  const struct query q = range_query_frame(o->table, o->bounds, o->dims);
  const long rounds = o->rounds > 0 ? o->rounds : 1;
  pthread_barrier_t start, end;
  /* The count is the n readers plus main, which takes part in both barriers. */
  pthread_barrier_init(&start, NULL, (unsigned)n + 1);
  pthread_barrier_init(&end, NULL, (unsigned)n + 1);
  struct reader* rs = xmalloc(sizeof *rs * (size_t)n);
  struct window* wins = xmalloc(sizeof *wins * (size_t)n);
  for (int i = 0; i < n; ++i) {
    rs[i] = (struct reader){.c = &cs[i], .q = &q, .start = &start, .end = &end, .rounds = &rounds, .w = &wins[i]};
    if (pthread_create(&rs[i].tid, NULL, reader_main, &rs[i]) != 0) die("pthread_create failed");
  }
  double* secs = xmalloc(sizeof(double) * (size_t)rounds);
  struct answer total = {0, 0};
  uint64_t bytes = 0;
  for (long r = 0; r < rounds; ++r) {
    pthread_barrier_wait(&start);
    pthread_barrier_wait(&end);
    /* The readers have passed end and are held at start until main joins them there, so their
       windows and bodies can be read here without a lock. */
    secs[r] = span(wins, n);
    total = (struct answer){0, 0};
    bytes = 0;
    for (int i = 0; i < n; ++i) {
      const struct answer a = range_answer(&cs[i], rs[i].body, rs[i].size);
      total.rows += a.rows;
      total.data_bytes += a.data_bytes;
      bytes += RESP_HEADER + (uint64_t)rs[i].size;
      free(rs[i].body);
    }
    pthread_barrier_wait(&start);
  }
  for (int i = 0; i < n; ++i) pthread_join(rs[i].tid, NULL);
  printf("mode=bulk-threads nodes=%d rounds=%ld rows=%llu data_bytes=%llu bytes=%llu ", n, rounds,
         (unsigned long long)total.rows, (unsigned long long)total.data_bytes, (unsigned long long)bytes);
  const double med = print_times(secs, rounds);
  printf(" mib_per_s=%.1f rows_per_s=%.0f\n", (double)bytes / 1048576.0 / med, (double)total.rows / med);
  return 0;
}

/* ---- fanout ------------------------------------------------------------ */

static uint64_t fanout_round(struct conn* cs, int n, const struct query* q, uint8_t* frame, uint8_t* staging) {
  /* Sends to all nodes before reading any answer, so they work at the same time and a round lasts
     about as long as its slowest node. One frame buffer is enough, as write_all returns once the
     kernel has taken the bytes. */
  for (int i = 0; i < n; ++i) {
    memcpy(frame, q->frame, q->len);
    next_guid(&cs[i], frame);
    const struct iovec iov = {frame, q->len};
    write_all(&cs[i], &iov, 1);
  }
  uint64_t rows = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t size;
    /* Answers are read in node order; one that is ready early waits in its socket. The body lies
       in the connection's own buffer and is not freed here. */
    const uint8_t* body = read_response(&cs[i], staging, &size, 0);
    rows += range_answer(&cs[i], body, size).rows;
  }
  return rows;
}

/* One caller of the fan-out: its own connections, its share of the rounds. */
struct caller {
  pthread_t tid;
  const struct options* o;
  const struct query* q;
  long rounds;
  double* us; /* each round's time */
  uint64_t rows;
  pthread_barrier_t* start;
  struct window w;
};

static void* caller_main(void* arg) {
  struct caller* c = arg;
  struct conn* cs = open_all(c->o);
  const int n = c->o->n_addrs;
  uint8_t* frame = xmalloc(c->q->len);
  uint8_t* staging = xmalloc(STAGING);
  /* Warms up the same connections that are timed later. The barrier comes after it, so no caller's
     clock starts while another is still warming up. */
  for (long r = 0; r < c->o->warmup; ++r) fanout_round(cs, n, c->q, frame, staging);
  pthread_barrier_wait(c->start);
  c->w.t0 = now_s();
  for (long r = 0; r < c->rounds; ++r) {
    const double t0 = now_s();
    const uint64_t got = fanout_round(cs, n, c->q, frame, staging);
    c->us[r] = (now_s() - t0) * 1e6;
    /* c->rows holds the previous round's count, and the first round has none to compare with. A
       table whose matching rows change in number during the run ends the program here. */
    if (r > 0 && got != c->rows)
      die("the same query gave %llu rows, then %llu", (unsigned long long)c->rows, (unsigned long long)got);
    c->rows = got;
  }
  c->w.t1 = now_s();
  for (int i = 0; i < n; ++i) close(cs[i].fd);
  free(cs);
  free(frame);
  free(staging);
  return NULL;
}

/* K callers at once (--threads), each on connections of its own, share the
 * rounds; us_per_query is the whole run's time over the rounds. */
static int run_fanout(const struct options* o) {
  if (!o->have_box) {
    fputs("kvex-raw-client: fanout needs --box\n", stderr);
    usage();
  }
  const int n = o->n_addrs;
  const int k = (int)o->threads;
  const struct query q = range_query_frame(o->table, o->bounds, o->dims);
  const long rounds = o->rounds > 0 ? o->rounds : 1000;
  /* A caller without rounds would leave its rows at 0 and could fail the comparison after the
     joins. */
  if (rounds < k) die("--rounds of at least --threads");
  double* us = xmalloc(sizeof(double) * (size_t)rounds);
  struct caller* cs = xmalloc(sizeof(struct caller) * (size_t)k);
  struct window* ws = xmalloc(sizeof(struct window) * (size_t)k);
  pthread_barrier_t start;
  pthread_barrier_init(&start, NULL, (unsigned)k);
  long given = 0;
  for (int i = 0; i < k; ++i) {
    memset(&cs[i], 0, sizeof cs[i]);
    cs[i].o = o;
    cs[i].q = &q;
    /* The first callers take the remainder: 10 rounds over 3 callers are 4, 3 and 3, with their
       times starting at us + 0, us + 4 and us + 7. The slices do not overlap, so no lock is
       needed. */
    cs[i].rounds = rounds / k + (i < rounds % k ? 1 : 0);
    cs[i].us = us + given;
    cs[i].start = &start;
    given += cs[i].rounds;
    if (pthread_create(&cs[i].tid, NULL, caller_main, &cs[i]) != 0) die("pthread_create failed");
  }
  for (int i = 0; i < k; ++i) {
    pthread_join(cs[i].tid, NULL);
    ws[i] = cs[i].w;
    if (cs[i].rows != cs[0].rows)
      die("callers got %llu and %llu rows", (unsigned long long)cs[0].rows, (unsigned long long)cs[i].rows);
  }
  /* Differs from the sum of the round times when callers overlap: 4 callers sharing 1000 rounds of
     200 us take about 50 ms, so us_per_query is near 50 while the median stays 200. */
  const double wall = span(ws, k);
  qsort(us, (size_t)rounds, sizeof *us, cmp_double);
  printf(
      "mode=fanout nodes=%d threads=%d rounds=%ld rows=%llu median_us=%.1f p10_us=%.1f p90_us=%.1f min_us=%.1f"
      " us_per_query=%.1f\n",
      n, k, rounds, (unsigned long long)cs[0].rows, quantile(us, (size_t)rounds, 0.5),
      quantile(us, (size_t)rounds, 0.1), quantile(us, (size_t)rounds, 0.9), us[0], wall / (double)rounds * 1e6);
  pthread_barrier_destroy(&start);
  free(cs);
  free(ws);
  free(us);
  return 0;
}

/* ---- insert ------------------------------------------------------------ */

struct insert_frame {
  /* Room for a name of 256 bytes, the limit run_insert checks before it fills this. */
  uint8_t head[REQ_HEADER + 4 + 256 + 8]; /* header, name, row count and size */
  size_t head_len;
  /* Points into the file's data, which the frames of all nodes share; it is not owned here. */
  const uint8_t* rows;
  size_t rows_len;
  uint32_t count;
};

struct inserter {
  pthread_t tid;
  struct conn* c;
  struct insert_frame* frames; /* this node's, GUIDs filled in */
  long n_frames;
  pthread_barrier_t *start, *end;
  long rounds;
  uint64_t stored; /* rows the node says it kept, in the last round */
  long refused;    /* answers of -1 */
  struct window* w;
};

static void* inserter_main(void* arg) {
  struct inserter* in = arg;
  uint8_t answer[RESP_HEADER + 4];
  /* The GUIDs go into the frames before the clock starts; the counter then
   * starts again to follow the answers. */
  const uint64_t lo = in->c->guid_lo, hi = in->c->guid_hi;
  for (long r = 0; r < in->rounds; ++r) {
    /* The frames lie round by round: with 3 frames per round, frame 1 of round 2 is entry 2 * 3 +
       1 = 7. */
    for (long f = 0; f < in->n_frames; ++f) next_guid(in->c, in->frames[r * in->n_frames + f].head);
  }
  in->c->guid_lo = lo;
  in->c->guid_hi = hi;
  for (long r = 0; r < in->rounds; ++r) {
    struct insert_frame* fr = in->frames + r * in->n_frames;
    pthread_barrier_wait(in->start);
    in->w->t0 = now_s();
    /* All frames out, then all answers: each answer is 24 bytes, which the
     * socket buffers while the rows still go out. */
    for (long f = 0; f < in->n_frames; ++f) {
      const struct iovec iov[2] = {{fr[f].head, fr[f].head_len}, {(void*)fr[f].rows, fr[f].rows_len}};
      write_all(in->c, iov, 2);
    }
    in->stored = 0;
    in->refused = 0;
    for (long f = 0; f < in->n_frames; ++f) {
      /* Steps the counter just as next_guid did when the frame was numbered, so the answers have
         to come in sending order. */
      if (++in->c->guid_lo == 0) ++in->c->guid_hi;
      read_exact(in->c, answer, sizeof answer);
      check_guid(in->c, answer);
      if (get_u32(answer + 16) != 4) die("%s sent an insert answer of %u bytes", in->c->addr, get_u32(answer + 16));
      const int32_t v = (int32_t)get_u32(answer + RESP_HEADER);
      /* refused counts frames while stored counts rows. */
      if (v < 0)
        ++in->refused;
      else
        in->stored += (uint64_t)v;
    }
    in->w->t1 = now_s();
    /* Unlike reader_main, this needs no second wait on start: the results are overwritten only
       after the next start, which main joins once it has read them. */
    pthread_barrier_wait(in->end);
  }
  return NULL;
}

static int run_insert(const struct options* o) {
  if (!o->rows_file || o->row_size <= 0) {
    fputs("kvex-raw-client: insert needs --rows-file and --row-size\n", stderr);
    usage();
  }
  const size_t name = strlen(o->table);
  if (name > 256) die("table name too long");
  const int fd = open(o->rows_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open %s: %s", o->rows_file, strerror(errno));
  struct stat st;
  if (fstat(fd, &st) < 0) die("fstat %s: %s", o->rows_file, strerror(errno));
  const size_t rs = (size_t)o->row_size;
  const size_t len = (size_t)st.st_size;
  /* Frames are cut at multiples of the row size. An empty file would also give a per_frame of 0
     when --frame-rows is absent, and the frame count divides by it. */
  if (len == 0 || len % rs) die("%s holds %zu bytes, not whole rows of %zu", o->rows_file, len, rs);
  uint8_t* data = xmalloc(len);
  for (size_t got = 0; got < len;) {
    const ssize_t r = read(fd, data + got, len - got);
    if (r <= 0) die("read %s: %s", o->rows_file, r ? strerror(errno) : "early end");
    got += (size_t)r;
  }
  close(fd);
  const uint64_t n_rows = len / rs;
  const uint64_t per_frame = o->frame_rows > 0 ? (uint64_t)o->frame_rows : n_rows;
  /* The 16 bytes are the opcode, name length, row count and row size, which the size field counts
     along with the name and the rows. */
  if (per_frame * rs + name + 16 > 0xFFFFFFFFull)
    die("a frame of %llu rows does not fit the 32-bit size; use --frame-rows", (unsigned long long)per_frame);
  /* Rounds up so that a partial last frame is counted: 10 rows at 4 per frame make 3 frames. */
  const long file_frames = (long)((n_rows + per_frame - 1) / per_frame);
  const long n_frames = file_frames * o->repeat;
  const long rounds = o->rounds > 0 ? o->rounds : 1;

  struct conn* cs = open_all(o);
  const int n = o->n_addrs;
  pthread_barrier_t start, end;
  pthread_barrier_init(&start, NULL, (unsigned)n + 1);
  pthread_barrier_init(&end, NULL, (unsigned)n + 1);
  struct inserter* ins = xmalloc(sizeof *ins * (size_t)n);
  struct window* wins = xmalloc(sizeof *wins * (size_t)n);
  for (int i = 0; i < n; ++i) {
    /* Every frame built before the clock starts; the rows are sent from
     * where they lie. */
    struct insert_frame* fr = xmalloc(sizeof *fr * (size_t)(n_frames * rounds));
    for (long k = 0; k < n_frames * rounds; ++k) {
      /* The remainder starts the file over for each repeat. With 10 rows, 4 per frame and 2
         repeats, frames 0 to 2 hold 4, 4 and 2 rows, and frame 4 begins at row 4 again. */
      const uint64_t first = (uint64_t)(k % file_frames) * per_frame;
      const uint64_t count = n_rows - first < per_frame ? n_rows - first : per_frame;
      struct insert_frame* f = &fr[k];
      f->rows = data + first * rs;
      f->rows_len = count * rs;
      f->count = (uint32_t)count;
      f->head_len = REQ_HEADER + 4 + name + 8;
      memset(f->head, 0, 16);
      put_u32(f->head + 16, (uint32_t)(4 + 4 + name + 8 + f->rows_len));
      put_u32(f->head + 20, OP_INSERT);
      put_u32(f->head + REQ_HEADER, (uint32_t)name);
      memcpy(f->head + REQ_HEADER + 4, o->table, name);
      put_u32(f->head + REQ_HEADER + 4 + name, f->count);
      put_u32(f->head + REQ_HEADER + 8 + name, (uint32_t)rs);
    }
    ins[i] = (struct inserter){
        .c = &cs[i], .frames = fr, .n_frames = n_frames, .start = &start, .end = &end, .rounds = rounds, .w = &wins[i]};
    if (pthread_create(&ins[i].tid, NULL, inserter_main, &ins[i]) != 0) die("pthread_create failed");
  }
  double* secs = xmalloc(sizeof(double) * (size_t)rounds);
  uint64_t stored = 0;
  long refused = 0;
  for (long r = 0; r < rounds; ++r) {
    pthread_barrier_wait(&start);
    pthread_barrier_wait(&end);
    secs[r] = span(wins, n);
    stored = 0;
    refused = 0;
    for (int i = 0; i < n; ++i) {
      stored += ins[i].stored;
      refused += ins[i].refused;
    }
  }
  for (int i = 0; i < n; ++i) pthread_join(ins[i].tid, NULL);
  /* Each node is sent the whole file repeat times, so this is one node's load and not a share of
     it. rows_per_s below is likewise per node, while mib_per_s_total multiplies by n. */
  const uint64_t rows_per_node = n_rows * (uint64_t)o->repeat;
  const double bytes_per_node = (double)rows_per_node * (double)rs;
  printf(
      "mode=insert nodes=%d rounds=%ld frames_per_node=%ld rows_per_node=%llu bytes_per_node=%.0f stored=%llu "
      "refused=%ld ",
      n, rounds, n_frames, (unsigned long long)rows_per_node, bytes_per_node, (unsigned long long)stored, refused);
  const double med = print_times(secs, rounds);
  printf(" mib_per_s_per_node=%.1f mib_per_s_total=%.1f rows_per_s=%.0f\n", bytes_per_node / 1048576.0 / med,
         bytes_per_node * n / 1048576.0 / med, (double)rows_per_node / med);
  return refused ? 1 : 0;
}

int main(int argc, char** argv) {
  /* With the signal ignored, writing to a closed connection fails with EPIPE and die names the
     node, instead of the process being killed silently. */
  signal(SIGPIPE, SIG_IGN);
  const struct options o = parse_args(argc, argv);
  if (!strcmp(o.mode, "bulk-epoll")) return run_bulk_epoll(&o);
  if (!strcmp(o.mode, "bulk-threads")) return run_bulk_threads(&o);
  if (!strcmp(o.mode, "fanout")) return run_fanout(&o);
  /* parse_args lets four modes through, so insert is the one left. */
  return run_insert(&o);
}
