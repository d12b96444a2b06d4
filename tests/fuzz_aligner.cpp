// The libFuzzer entry: each case goes through the aligner next to the window's
// edge (see fuzz_check.h) and must come out as the oracle has it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string why = CheckCase(data, size);
  if (!why.empty()) {
    std::fprintf(stderr, "fuzz_aligner: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
