/* Checks for the C test programs: each failed check prints where it is, the
 * condition and the library's last error; check_report() prints the totals
 * and gives the program's exit status. */
#ifndef KVEX_TESTS_C_CHECK_H
#define KVEX_TESTS_C_CHECK_H

#include <stdio.h>
#include <string.h>

#include "kvex.h"

static int passed, failed;

#define CHECK(cond)                                            \
  do {                                                         \
    if (cond) {                                                \
      ++passed;                                                \
    } else {                                                   \
      ++failed;                                                \
      printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      printf("  last error: %s\n", kvex_last_error());         \
    }                                                          \
  } while (0)

static inline int str_eq(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }
static inline int contains(const char* hay, const char* needle) { return hay && strstr(hay, needle) != NULL; }

static inline int check_report(void) {
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}

#endif
