// Every way of the keyword search this CPU can run, and a test's body run
// once with each as the one the pass takes.
#ifndef HDRALIGN_TEST_WAYS_H
#define HDRALIGN_TEST_WAYS_H

#include <gtest/gtest.h>

#include <vector>

#include "hdralign.h"

struct Way {
  const char *name;
  int (*search)(int Start, int Size);
};

constexpr bool BigEndianCpu = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

inline std::vector<Way> Ways() {
  std::vector<Way> ways = {{"portable", CheckBlockPortable},
                           {BigEndianCpu ? "words, little-endian loads" : "words, big-endian loads",
                            CheckWords<!BigEndianCpu>}};
#if HDRALIGN_X86
  ways.push_back({"SSE2", CheckBlockSse2});
  if (__builtin_cpu_supports("avx2")) ways.push_back({"AVX2", CheckBlockAvx2});
  if (__builtin_cpu_supports("avx512bw")) ways.push_back({"AVX-512", CheckBlockAvx512});
#elif HDRALIGN_NEON
  ways.push_back({"NEON", CheckBlockNeon});
#endif
  return ways;
}

// Runs body with each way as the pass's search, and puts back the one it
// had.
template <typename Body>
void ForEachWay(Body body) {
  int (*const had)(int, int) = SearchWay;
  for (const Way &w : Ways()) {
    SCOPED_TRACE(w.name);
    SearchWay = w.search;
    body();
  }
  SearchWay = had;
}

#endif
