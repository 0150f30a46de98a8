/*
 * What the C programs need besides the NDI operations:
 * the monotonic clock and a strict integer argument. Plain C11, header only.
 */
#ifndef KESTREL_TESTS_C_PROGRAMHELPERS_H
#define KESTREL_TESTS_C_PROGRAMHELPERS_H

#include <stdlib.h>
#include <time.h>

static inline double nowSeconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* 1 and *out set when all of `text` is a decimal integer in [low, high]. */
static inline int parseInt(const char* text, long low, long high, long* out) {
  char* end = NULL;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return 0;
  *out = value;
  return 1;
}

#endif
