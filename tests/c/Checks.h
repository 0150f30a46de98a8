/*
 * The checks of the one-process C programs: a failed check is said on
 * standard error with the program's name and the line, and counted; the
 * program ends with checksReport(), whose result is its exit status. Plain
 * C11, header only; each program sets checkProgram first.
 */
#ifndef KESTREL_TESTS_C_CHECKS_H
#define KESTREL_TESTS_C_CHECKS_H

#include <stdio.h>

static const char* checkProgram = "check";
static int checkFailures = 0;

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      fprintf(stderr, "%s: failed: %s (line %d)\n", checkProgram, #cond, __LINE__); \
      ++checkFailures;                                                              \
    }                                                                               \
  } while (0)

/* Says whether every check held; 0 when so, else 1. */
static inline int checksReport(void) {
  printf("%s: %s\n", checkProgram, checkFailures ? "FAILED" : "every check held");
  return checkFailures ? 1 : 0;
}

#endif
