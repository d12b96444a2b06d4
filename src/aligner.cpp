// The aligner: streams the input through one window, finds each keyword and
// the brace after it, and writes the spaces that put the brace at offset
// blockSize - 2 of a block of the output. In check mode it writes nothing and
// stops at the first brace that would need spaces.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "hdralign.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The window lies so that each chunk, read to position 8 on, starts on a
// 64-byte boundary: the kernel copies into it faster than into a buffer 8
// bytes off one, by some 3% of a whole run.
struct alignas(64) WindowStore {
  unsigned char lead[64 - TailSize];
  unsigned char window[TailSize + ReadSize];
} Store;

}  // namespace

unsigned char (&Out)[TailSize + ReadSize] = Store.window;

namespace {

// Spaces are written in runs from this block; a block of 1 MiB takes many.
struct SpaceBlock {
  char bytes[AlignSize - 1];
  constexpr SpaceBlock() : bytes() {
    for (char &c : bytes) c = ' ';
  }
};
constexpr SpaceBlock Spaces;

// The pass state.
std::FILE *in, *out;
PassSettings settings;
int i;              // bytes delivered by the latest chunk read
int pos;            // first window position not yet written
int k;              // position being examined: a keyword's, then its brace's
int carried;        // bytes the first read delivered, 8 unless the input is shorter
int64_t j;          // the output's position: its start offset and the bytes written since
int64_t base;       // the input's offset of window position 0
int64_t bytesRead;  // input bytes read so far
bool stopped;       // a fault, or in check mode an unaligned header: no more reads or writes
AlignResult result;

void Fail(Fault f, int error) {
  if (stopped) return;
  stopped = true;
  result.fault = f;
  result.error = error;
}

// Reads until n bytes are in or the input ends. A read interrupted by a
// signal is no fault of the input, so it is asked again.
int ReadChunk(unsigned char *buf, int n) {
  int got = 0;
  while (!stopped && got < n) {
    got += static_cast<int>(std::fread(buf + got, 1, n - got, in));
    if (std::ferror(in)) {
      if (errno != EINTR) Fail(Fault::Read, errno);
      std::clearerr(in);
    } else if (std::feof(in)) {
      break;
    }
  }
  return got;
}

void Report() {
  if (settings.progress) settings.progress(bytesRead, result.headers, settings.context);
}

int Read(unsigned char *buf, int n) {
  int got = ReadChunk(buf, n);
  bytesRead += got;
  Report();
  return got;
}

// In check mode the output's position moves as if the bytes were written.
void Write(const void *p, size_t n) {
  if (stopped || n == 0) return;
  if (!settings.checkOnly && std::fwrite(p, 1, n, out) != n) {
    Fail(Fault::Write, errno);
    return;
  }
  j += static_cast<int64_t>(n);
}

void WriteSpaces(int64_t n) {
  for (; n > 0; n -= sizeof Spaces.bytes)
    Write(Spaces.bytes, static_cast<size_t>(std::min<int64_t>(n, sizeof Spaces.bytes)));
}

void WriteScanned() {
  if (pos < i) {
    Write(Out + pos, i - pos);
    pos = i;
  }
}

// Moves the next tail to the front. Positions below i are written by now; pos
// is past i only when a brace in the input's last bytes was padded.
void CarryTail() {
  std::memmove(Out, Out + i, TailSize);
  pos -= i;
  base += i;
}

void RefillWindow() {
  WriteScanned();
  CarryTail();
  i = Read(Out + TailSize, ReadSize);
  k = 0;
}

// Moves k to the brace that closes the header, across as many refills as it
// takes. False when the input ends, or fails, before one.
bool SeekBrace() {
  for (;;) {
    // Position i, the first tail byte, is the last one examined while more
    // input may come: a refill moves it to position 0, where the search goes
    // on. Once the input has ended, the tail holds its last 8 bytes, and a
    // brace among them closes the header like any other; pos then runs into
    // the tail, which CarryTail and the final write allow for.
    int end = std::feof(in) ? i + TailSize : i + 1;
    if (auto *b = static_cast<unsigned char *>(std::memchr(Out + k, '}', end - k))) {
      k = static_cast<int>(b - Out);
      return true;
    }
    if (std::feof(in)) return false;
    RefillWindow();
    if (stopped) return false;
  }
}

// The block is a power of two, so the remainder is a mask, also for j < 0.
void PadBeforeBrace(int64_t keyword) {
  Write(Out + pos, k - pos);
  int64_t w = (settings.blockSize - 2 - j) & (settings.blockSize - 1);
  if (settings.checkOnly && w != 0) {
    result.unaligned = keyword;
    stopped = true;
    return;
  }
  WriteSpaces(w);
  result.headers++;
}

void PadHeaders() {
  while (pos < i && !stopped) {
    k = CheckBlock(pos, i);
    if (k < 0) return;
    int64_t keyword = base + k;
    if (!SeekBrace()) return;
    PadBeforeBrace(keyword);
    pos = k;  // the brace opens the next write; the next search starts there
  }
}

uint64_t Load8(const void *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// For a lower-case letter c, (b | 0x20) == c holds exactly when b is c or its
// capital, and every byte of the keyword is such a letter: one OR and one
// compare test all 8 bytes, with no copy and no folding.
bool KeywordAt(int p) { return (Load8(Out + p) | 0x2020202020202020) == Load8("headerid"); }

// Tries the positions p + n for the bits n set in candidates, lowest first.
int FirstKeyword(uint64_t candidates, int p) {
  for (; candidates; candidates &= candidates - 1) {
    int q = p + __builtin_ctzll(candidates);
    if (KeywordAt(q)) return q;
  }
  return -1;
}

}  // namespace

int CheckBlockPortable(int Start, int Size) {
  for (int p = Start; p < Size; p++) {
    if ((Out[p] | 0x20) == 'h' && KeywordAt(p)) return p;
  }
  return -1;
}

#if defined(__x86_64__)
// A keyword can start only where an h stands with a d 7 bytes on. The vector
// tests both at 64 positions at once, and only positions that pass are tried
// in full. The loop stops 64 short of Size, so no load reaches past the valid
// bytes; the portable search takes the rest.
__attribute__((target("avx2"))) int CheckBlockAvx2(int Start, int Size) {
  const __m256i fold = _mm256_set1_epi8(0x20), h = _mm256_set1_epi8('h'), d = _mm256_set1_epi8('d');
  int p = Start;
  for (; p + 64 <= Size; p += 64) {
    uint64_t candidates = 0;
    for (int n = 0; n < 64; n += 32) {
      __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Out + p + n));
      __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Out + p + n + 7));
      __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(first, fold), h),
                                      _mm256_cmpeq_epi8(_mm256_or_si256(last, fold), d));
      candidates |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(both))} << n;
    }
    int q = candidates ? FirstKeyword(candidates, p) : -1;
    if (q >= 0) return q;
  }
  return CheckBlockPortable(p, Size);
}

// The same with SSE2, which every x86-64 has.
int CheckBlockSse2(int Start, int Size) {
  const __m128i fold = _mm_set1_epi8(0x20), h = _mm_set1_epi8('h'), d = _mm_set1_epi8('d');
  int p = Start;
  for (; p + 64 <= Size; p += 64) {
    uint64_t candidates = 0;
    for (int n = 0; n < 64; n += 16) {
      __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Out + p + n));
      __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Out + p + n + 7));
      __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(first, fold), h),
                                   _mm_cmpeq_epi8(_mm_or_si128(last, fold), d));
      candidates |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(both))} << n;
    }
    int q = candidates ? FirstKeyword(candidates, p) : -1;
    if (q >= 0) return q;
  }
  return CheckBlockPortable(p, Size);
}

// Bytes of the result are 0 exactly where an h stands with a d 7 bytes on:
// (b | 0x20) ^ c, one ternary-logic step (table 0x56), is 0 exactly when b
// is c or its capital.
__attribute__((target("avx512bw"))) inline __m512i Misses512(int p) {
  const __m512i fold = _mm512_set1_epi8(0x20);
  __m512i first = _mm512_loadu_si512(Out + p), last = _mm512_loadu_si512(Out + p + 7);
  return _mm512_or_si512(_mm512_ternarylogic_epi32(first, fold, _mm512_set1_epi8('h'), 0x56),
                         _mm512_ternarylogic_epi32(last, fold, _mm512_set1_epi8('d'), 0x56));
}

// With AVX-512 the same test costs about half as much per byte as with AVX2.
// Four vectors are folded into one by their byte minimum, so one branch
// covers 256 positions; the rare block that holds a candidate is tested again
// vector by vector.
__attribute__((target("avx512bw"))) int CheckBlockAvx512(int Start, int Size) {
  int p = Start;
  for (; p + 256 <= Size; p += 256) {
    __m512i least = _mm512_min_epu8(_mm512_min_epu8(Misses512(p), Misses512(p + 64)),
                                    _mm512_min_epu8(Misses512(p + 128), Misses512(p + 192)));
    if (!_mm512_testn_epi8_mask(least, least)) continue;
    for (int n = 0; n < 256; n += 64) {
      __m512i misses = Misses512(p + n);
      int q = FirstKeyword(_mm512_testn_epi8_mask(misses, misses), p + n);
      if (q >= 0) return q;
    }
  }
  return CheckBlockPortable(p, Size);
}
#endif

int CheckBlock(int Start, int Size) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512bw")) return CheckBlockAvx512(Start, Size);
  if (__builtin_cpu_supports("avx2")) return CheckBlockAvx2(Start, Size);
  return CheckBlockSse2(Start, Size);
#else
  return CheckBlockPortable(Start, Size);
#endif
}

AlignResult AlignHeaders(std::FILE *Input, std::FILE *Output, const PassSettings &Settings) {
  in = Input;
  out = Output;
  settings = Settings;
  i = pos = k = 0;
  j = Settings.offset;
  base = bytesRead = 0;
  stopped = false;
  result = {};

  carried = Read(Out, TailSize);
  while (!std::feof(in) && !stopped) {
    i = Read(Out + TailSize, ReadSize);
    PadHeaders();
    WriteScanned();
    CarryTail();
  }
  Write(Out + pos, carried - pos);
  Report();  // the headers of the last window came after the last read
  return result;
}
