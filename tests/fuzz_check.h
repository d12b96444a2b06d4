// One case of the fuzzer, shared by the libFuzzer entry and the corpus replay:
// builds an input that puts the case's bytes at the window's edge, runs the
// aligner on it, from a memory FILE into a kept buffer, and compares the
// output with the oracle's; then runs check mode on the same input and
// compares where it stops with the oracle's first padded header.
//
// A case's first two bytes choose the filler that goes in front of the rest:
//   first byte below 0x80: no filler, the rest is the whole input;
//   0x80 to 0xbf: dots;  0xc0 to 0xff: "HeaDeri" repeated, a keyword short of
//   its last letter, never a keyword by itself (when its length is a multiple
//   of 7, a rest that starts with 'd' completes one across the join);
//   length: ReadSize + TailSize - 300 + s, s = (low 14 bits) % 601, so the rest
//   starts from 300 bytes before the end of the first window to 300 after it.
//   s = 300 (bytes 0x81 0x2c, or 0xc1 0x2c) starts the rest at the window's
//   end; the tail carried from it starts 8 bytes before.
// A case shorter than two bytes is the whole input.
#ifndef HDRALIGN_FUZZ_CHECK_H
#define HDRALIGN_FUZZ_CHECK_H

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hdralign.h"
#include "oracle.h"

constexpr size_t FillerSpread = 300;
constexpr size_t FillerBase = ReadSize + TailSize - FillerSpread;

// The filler of the chosen kind, of at least the longest length chosen; a
// filler of length n is its first n bytes.
inline const char *FillerBytes(bool nearKeyword) {
  static const std::string dots(FillerBase + 2 * FillerSpread, '.');
  static const std::string near = [] {
    std::string s;
    while (s.size() < FillerBase + 2 * FillerSpread) s += "HeaDeri";
    return s;
  }();
  return nearKeyword ? near.data() : dots.data();
}

// Fills input with the filler the case chooses and the rest of its bytes;
// returns the filler's length.
inline size_t BuildInput(const uint8_t *data, size_t size, std::string &input) {
  if (size < 2) {
    input.assign(reinterpret_cast<const char *>(data), size);
    return 0;
  }
  input.clear();
  size_t filler = 0;
  if (data[0] >= 0x80) {
    filler = FillerBase +
             ((static_cast<size_t>(data[0] & 0x3f) << 8) | data[1]) % (2 * FillerSpread + 1);
    input.append(FillerBytes(data[0] >= 0xc0), filler);
  }
  input.append(reinterpret_cast<const char *>(data) + 2, size - 2);
  return filler;
}

// The output, gathered in a buffer that is kept from case to case.
inline std::string &Output() {
  static std::string output;
  return output;
}

inline ssize_t WriteToOutput(void *, const char *bytes, size_t n) {
  Output().append(bytes, n);
  return static_cast<ssize_t>(n);
}

// fmemopen wants a buffer of at least one byte.
inline std::FILE *OpenInput(std::string &input) {
  return input.empty() ? std::tmpfile() : fmemopen(input.data(), input.size(), "rb");
}

// Runs check mode on the input; empty when it stops at the keyword of the
// first header the oracle pads, or passes when there is none. The first
// same bytes hold no keyword and no brace, and same is a multiple of 512.
inline std::string CheckOnly(std::string &input, size_t same) {
  std::FILE *in = OpenInput(input);
  if (!in) return std::string("cannot open the input: ") + std::strerror(errno);
  PassSettings settings;
  settings.checkOnly = true;
  AlignResult r = AlignHeaders(in, nullptr, settings);
  std::fclose(in);
  if (r.fault != Fault::None)
    return "check mode reported a fault: " + std::string(std::strerror(r.error));
  long long want = FirstUnaligned(input.substr(same));
  if (want >= 0) want += static_cast<long long>(same);
  if (r.unaligned == want) return "";
  return "input of " + std::to_string(input.size()) + " bytes: check mode stopped at " +
         std::to_string(r.unaligned) + ", the oracle at " + std::to_string(want);
}

// Runs the aligner on the case's input, then check mode. Empty when the
// output is the oracle's, check mode agrees with it and no fault was
// reported; otherwise what went wrong.
inline std::string CheckCase(const uint8_t *data, size_t size) {
  static std::string input;  // kept, so that its buffer is not allocated anew
  const size_t filler = BuildInput(data, size, input);

  std::FILE *in = OpenInput(input);
  if (!in) return std::string("cannot open the input: ") + std::strerror(errno);
  cookie_io_functions_t io = {};
  io.write = WriteToOutput;
  std::FILE *out = fopencookie(nullptr, "wb", io);
  if (!out) {
    std::fclose(in);
    return std::string("cannot open the output: ") + std::strerror(errno);
  }
  std::string &got = Output();
  got.clear();
  AlignResult r = AlignHeaders(in, out);
  std::fclose(out);
  std::fclose(in);
  if (r.fault != Fault::None)
    return "the aligner reported a fault: " + std::string(std::strerror(r.error));

  // The filler holds no brace and no keyword, so none starts more than 7
  // bytes before its end, and the oracle need not walk it: up to a multiple
  // of 512 that far back, the output is the input; the oracle does the rest.
  const size_t same = filler >= 7 ? (filler - 7) / AlignSize * AlignSize : 0;
  const std::string want = Expected(input.substr(same));
  if (got.size() == same + want.size() && got.compare(0, same, input, 0, same) == 0 &&
      got.compare(same, std::string::npos, want) == 0)
    return CheckOnly(input, same);
  size_t p = 0;
  while (p < got.size() && p < same + want.size() &&
         got[p] == (p < same ? input[p] : want[p - same]))
    p++;
  return "input of " + std::to_string(input.size()) + " bytes: output of " +
         std::to_string(got.size()) + " bytes, the oracle's of " +
         std::to_string(same + want.size()) + ", first difference at " + std::to_string(p);
}

#endif
