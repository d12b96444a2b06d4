// The aligner: streams the input through one window, finds each keyword and
// the brace after it, and writes the spaces that put the brace at offset
// blockSize - 2 of a block of the output. In check mode it writes nothing and
// stops at the first brace that would need spaces.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "hdralign.h"

#if HDRALIGN_X86
#include <immintrin.h>
#elif HDRALIGN_NEON
#include <arm_neon.h>
#endif

namespace {

// The window lies so that each chunk after the first, read to position 8
// on, starts on a 64-byte boundary: the kernel copies into it faster than
// into a buffer 8 bytes off one, by some 3% of a whole run.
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
int carried;        // the tail's bytes in the first window: 8 unless the input is shorter
bool ended;         // the input has ended: no byte will follow the window's
int64_t j;          // the output's position: its start offset and the bytes written since
int64_t base;       // the input's offset of window position 0
int64_t bytesRead;  // input bytes read so far
AlignResult result;

// After a fault, or in check mode an unaligned header, nothing more is read
// or written.
bool Stopped() { return result.fault != Fault::None || result.unaligned >= 0; }

void Fail(Fault f, int error) {
  if (Stopped()) return;
  result.fault = f;
  result.error = error;
}

// Reads until n bytes are in or the input ends. A read interrupted by a
// signal is no fault of the input, so it is asked again.
int ReadChunk(unsigned char *buf, int n) {
  int got = 0;
  while (!Stopped() && got < n) {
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

void ReportProgress() {
  if (settings.progress) settings.progress(bytesRead, result.headers, settings.context);
}

int Read(unsigned char *buf, int n) {
  int got = ReadChunk(buf, n);
  ended = std::feof(in);
  bytesRead += got;
  ReportProgress();
  return got;
}

// Writes a long run straight to the output's file, after what the stream
// holds. Through the stream's buffer it would be copied once more, as much as
// the buffer takes, which costs an input with few headers some 4% beside a
// plain copy.
bool WriteDirect(int fd, const void *p, size_t n) {
  if (std::fflush(out) != 0) return false;
  const int error = WriteAll(fd, p, n);
  errno = error;
  return error == 0;
}

// A stream without a file (in memory) takes every run itself.
bool WriteRun(const void *p, size_t n) {
  const int fd = settings.outFd >= 0 ? settings.outFd : fileno(out);
  if (settings.outBuffer && n >= settings.outBuffer && fd >= 0) return WriteDirect(fd, p, n);
  return std::fwrite(p, 1, n, out) == n;
}

// In check mode the output's position moves as if the bytes were written.
void Write(const void *p, size_t n) {
  if (Stopped() || n == 0) return;
  if (!settings.checkOnly && !WriteRun(p, n)) {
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
    int end = ended ? i + TailSize : i + 1;
    if (auto *b = static_cast<unsigned char *>(std::memchr(Out + k, '}', end - k))) {
      k = static_cast<int>(b - Out);
      return true;
    }
    if (ended) return false;
    RefillWindow();
    if (Stopped()) return false;
  }
}

// The block is a power of two, so the remainder is a mask, also for j < 0.
void PadBeforeBrace(int64_t keyword) {
  Write(Out + pos, k - pos);
  int64_t w = (settings.blockSize - 2 - j) & (settings.blockSize - 1);
  if (settings.checkOnly && w != 0) {
    result.unaligned = keyword;
    // No refill has moved the first window: it holds the whole input.
    if (ended && base == 0) result.held = TailSize + i;
    return;
  }
  WriteSpaces(w);
  result.spaces += w;
  result.headers++;
}

void PadHeaders() {
  while (pos < i && !Stopped()) {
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

}  // namespace

namespace {

// The positions one at a time: the end of every way.
int CheckBytes(int Start, int Size) {
  for (int p = Start; p < Size; p++) {
    if ((Out[p] | 0x20) == 'h' && KeywordAt(p)) return p;
  }
  return -1;
}

constexpr uint64_t Ones = 0x0101010101010101, Low7 = 0x7f7f7f7f7f7f7f7f;
constexpr bool NativeBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

uint64_t Reversed(uint64_t v) {
  v = (v & 0x00ff00ff00ff00ff) << 8 | (v >> 8 & 0x00ff00ff00ff00ff);
  v = (v & 0x0000ffff0000ffff) << 16 | (v >> 16 & 0x0000ffff0000ffff);
  return v << 32 | v >> 32;
}

// Eight bytes as a CPU of the given byte order loads them: the byte at p is
// the lowest of the number on a little-endian CPU, the highest on a
// big-endian one.
template <bool Big>
uint64_t LoadAs(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return Big == NativeBig ? v : Reversed(v);
}

// The 8 positions from q at once, in a word: a zero byte at each position
// whose byte is the lower-case letter c or its capital.
template <bool Big>
uint64_t Unlike(int q, char c) {
  return (LoadAs<Big>(Out + q) | Ones * 0x20) ^ (Ones * static_cast<unsigned char>(c));
}

// Nonzero where a byte of z is zero: exact as a whole, though the bytes it
// marks above a zero one may not be.
uint64_t Marks(uint64_t z) { return (z - Ones) & ~z & ~Low7; }

// The prefilter at the 8 positions from p: zero where an h stands with an i
// 6 bytes on. No input of period 2, 3 or 6 makes a candidate of it (an h and
// an i would have to be one byte), where the vector ways' h and d make one of
// every other position of "hdhd...".
template <bool Big>
uint64_t Prefilter(int p) {
  return Unlike<Big>(p, 'h') | Unlike<Big>(p + 6, 'i');
}

// The first keyword at the 8 positions from p, whose prefilter is z, or -1.
// The e is tested for all 8 at once, which ends the look at "hhhhhhiiiiii"
// and the like, and leaves at most four candidates a word (no two neighbours
// hold an h and then an e); each position marked then is tested whole by
// KeywordAt: every candidate is marked, and a mark above one may be none.
template <bool Big>
int KeywordIn(int p, uint64_t z) {
  uint64_t m = Marks(z | Unlike<Big>(p + 1, 'e'));
  if (Big && m) m = Reversed(m);
  for (; m; m &= m - 1) {
    const int q = p + __builtin_ctzll(m) / 8;
    if (KeywordAt(q)) return q;
  }
  return -1;
}

}  // namespace

// Four words, 32 positions, a step: the prefilter of all four and one branch;
// a step with a candidate looks at each of its words that holds one. The
// last step's loads end at Out[Size + 6].
template <bool Big>
int CheckWords(int Start, int Size) {
  int p = Start;
  for (; p + 32 <= Size; p += 32) {
    const uint64_t z[4] = {Prefilter<Big>(p), Prefilter<Big>(p + 8), Prefilter<Big>(p + 16),
                           Prefilter<Big>(p + 24)};
    if (!(Marks(z[0]) | Marks(z[1]) | Marks(z[2]) | Marks(z[3]))) continue;
    for (int w = 0; w < 4; w++)
      if (Marks(z[w]))
        if (int q = KeywordIn<Big>(p + 8 * w, z[w]); q >= 0) return q;
  }
  for (; p + 8 <= Size; p += 8)
    if (int q = KeywordIn<Big>(p, Prefilter<Big>(p)); q >= 0) return q;
  return CheckBytes(p, Size);
}

template int CheckWords<false>(int, int);
template int CheckWords<true>(int, int);

int CheckBlockPortable(int Start, int Size) { return CheckWords<NativeBig>(Start, Size); }

#if HDRALIGN_X86
// The vector ways first test two bytes of the keyword, its h and, 7 bytes on,
// its d, at 64 positions at once (the prefilter). Where a step's positions
// hold a candidate, all 8 bytes are tested at all 64 positions with vector
// compares, which gives the matches exactly. The cost per position is thus
// bounded whatever the input: not one scalar test per candidate, which made
// "hdhd..." (every other position a candidate) cost over ten times as much as
// a plain input, but at most eight vector compares per 64 positions more.
// Each way stops one step short of Size, so no load reaches past
// Out[Size + 6]; the portable search takes the rest.
namespace {

constexpr char Keyword[] = "headerid";

// The matches among the 64 positions from p: (b ^ c) | 0x20 is 0x20 exactly
// when b is the lower-case letter c or its capital, and ORing that over the
// 8 bytes leaves 0x20 exactly where all of them match.
__attribute__((target("avx2"))) uint64_t Matches256(int p) {
  const __m256i fold = _mm256_set1_epi8(0x20);
  uint64_t m = 0;
  for (int v = 0; v < 64; v += 32) {
    __m256i acc = fold;
    for (int n = 0; n < 8; n++) {
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Out + p + v + n));
      acc = _mm256_or_si256(acc, _mm256_xor_si256(b, _mm256_set1_epi8(Keyword[n])));
    }
    m |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(acc, fold)))} << v;
  }
  return m;
}

uint64_t Matches128(int p) {
  const __m128i fold = _mm_set1_epi8(0x20);
  uint64_t m = 0;
  for (int v = 0; v < 64; v += 16) {
    __m128i acc = fold;
    for (int n = 0; n < 8; n++) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Out + p + v + n));
      acc = _mm_or_si128(acc, _mm_xor_si128(b, _mm_set1_epi8(Keyword[n])));
    }
    m |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(acc, fold)))} << v;
  }
  return m;
}

}  // namespace

__attribute__((target("avx2"))) int CheckBlockAvx2(int Start, int Size) {
  const __m256i fold = _mm256_set1_epi8(0x20), h = _mm256_set1_epi8('h'), d = _mm256_set1_epi8('d');
  int p = Start;
  for (; p + 64 <= Size; p += 64) {
    __m256i any = _mm256_setzero_si256();
    for (int n = 0; n < 64; n += 32) {
      __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Out + p + n));
      __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Out + p + n + 7));
      any =
          _mm256_or_si256(any, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(first, fold), h),
                                                _mm256_cmpeq_epi8(_mm256_or_si256(last, fold), d)));
    }
    if (_mm256_testz_si256(any, any)) continue;
    if (uint64_t m = Matches256(p)) return p + __builtin_ctzll(m);
  }
  return CheckBlockPortable(p, Size);
}

// The same with SSE2, which every x86-64 has.
int CheckBlockSse2(int Start, int Size) {
  const __m128i fold = _mm_set1_epi8(0x20), h = _mm_set1_epi8('h'), d = _mm_set1_epi8('d');
  int p = Start;
  for (; p + 64 <= Size; p += 64) {
    __m128i any = _mm_setzero_si128();
    for (int n = 0; n < 64; n += 16) {
      __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Out + p + n));
      __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Out + p + n + 7));
      any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(first, fold), h),
                                            _mm_cmpeq_epi8(_mm_or_si128(last, fold), d)));
    }
    if (!_mm_movemask_epi8(any)) continue;
    if (uint64_t m = Matches128(p)) return p + __builtin_ctzll(m);
  }
  return CheckBlockPortable(p, Size);
}

namespace {

// acc | (Out[q + n] ^ keyword byte n) at 64 positions: one ternary-logic step
// (table 0xF6), with the load folded in.
__attribute__((target("avx512bw"))) inline __m512i Differ512(__m512i acc, const unsigned char *q,
                                                             int n) {
  return _mm512_ternarylogic_epi32(acc, _mm512_set1_epi8(Keyword[n]), _mm512_loadu_si512(q + n),
                                   0xF6);
}

// The prefilter at 64 positions: bytes are 0x20 where an h stands with a d 7
// bytes on, and above it elsewhere. (b ^ 'h') | 0x20 is one step (table 0xBE).
__attribute__((target("avx512bw"))) inline __m512i Prefilter512(const unsigned char *q) {
  const __m512i first = _mm512_loadu_si512(q);
  return Differ512(
      _mm512_ternarylogic_epi32(first, _mm512_set1_epi8('h'), _mm512_set1_epi8(0x20), 0xBE), q, 7);
}

}  // namespace

// With AVX-512 the prefilter is two ternary-logic steps per 64 positions.
// Four vectors are folded into one by their byte minimum, which is 0x20 only
// where one of them holds a candidate, so one branch covers 256 positions. A
// step with a candidate ORs the other six bytes into each vector that holds one.
__attribute__((target("avx512bw"))) int CheckBlockAvx512(int Start, int Size) {
  const __m512i fold = _mm512_set1_epi8(0x20);
  int p = Start;
  for (; p + 256 <= Size; p += 256) {
    __m512i acc[4];
#pragma GCC unroll 4
    for (int v = 0; v < 4; v++) acc[v] = Prefilter512(Out + p + 64 * v);
    __m512i least =
        _mm512_min_epu8(_mm512_min_epu8(acc[0], acc[1]), _mm512_min_epu8(acc[2], acc[3]));
    if (!_mm512_cmpeq_epi8_mask(least, fold)) continue;
#pragma GCC unroll 4
    for (int v = 0; v < 4; v++) {
      if (!_mm512_cmpeq_epi8_mask(acc[v], fold)) continue;
#pragma GCC unroll 6
      for (int n = 1; n < 7; n++) acc[v] = Differ512(acc[v], Out + p + 64 * v, n);
      if (uint64_t m = _mm512_cmpeq_epi8_mask(acc[v], fold)) return p + 64 * v + __builtin_ctzll(m);
    }
  }
  return CheckBlockPortable(p, Size);
}
#endif

#if HDRALIGN_NEON
// With NEON, which every aarch64 processor has, the same at 16 positions a
// step; a step with a candidate tests all 8 bytes at all 16. The loads of the
// last step end at Out[Size + 6].
int CheckBlockNeon(int Start, int Size) {
  const uint8x16_t fold = vdupq_n_u8(0x20);
  int p = Start;
  for (; p + 16 <= Size; p += 16) {
    const uint8x16_t first = vorrq_u8(vld1q_u8(Out + p), fold);
    const uint8x16_t last = vorrq_u8(vld1q_u8(Out + p + 7), fold);
    uint8x16_t match = vandq_u8(vceqq_u8(first, vdupq_n_u8('h')), vceqq_u8(last, vdupq_n_u8('d')));
    if (vmaxvq_u8(match) == 0) continue;
    for (int n = 1; n < 7; n++)
      match = vandq_u8(match, vceqq_u8(vorrq_u8(vld1q_u8(Out + p + n), fold),
                                       vdupq_n_u8(static_cast<uint8_t>("headerid"[n]))));
    // Four bits a lane, in the lanes' order: the narrowing shift of each
    // pair of lanes.
    const uint64_t m =
        vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(match), 4)), 0);
    if (m) return p + __builtin_ctzll(m) / 4;
  }
  return CheckBlockPortable(p, Size);
}
#endif

namespace {

// The fastest way the CPU has, asked once.
int (*Fastest())(int, int) {
#if HDRALIGN_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return CheckBlockAvx512;
  if (__builtin_cpu_supports("avx2")) return CheckBlockAvx2;
  return CheckBlockSse2;
#elif HDRALIGN_NEON
  return CheckBlockNeon;
#else
  return CheckBlockPortable;
#endif
}

int FirstSearch(int Start, int Size) {
  SearchWay = Fastest();
  return SearchWay(Start, Size);
}

}  // namespace

int (*SearchWay)(int Start, int Size) = FirstSearch;

int CheckBlock(int Start, int Size) { return SearchWay(Start, Size); }

int WriteAll(int fd, const void *p, size_t n) {
  const char *b = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

namespace {

void Start(std::FILE *Input, std::FILE *Output, const PassSettings &Settings) {
  in = Input;
  out = Output;
  settings = Settings;
  i = pos = k = 0;
  j = Settings.offset;
  base = bytesRead = 0;
  ended = false;
  result = {};
}

// The windows, from the first, whose size bytes are in Out, to the input's
// end. The first window's tail is its first 8 bytes: the first read fills
// the window whole, where later reads start after the tail carried.
void Pass(int size) {
  carried = std::min(size, TailSize);
  i = size - carried;
  while (carried == TailSize) {
    PadHeaders();
    if (Stopped()) break;
    WriteScanned();
    CarryTail();
    if (ended) break;
    i = Read(Out + TailSize, ReadSize);
  }
  Write(Out + pos, carried - pos);
  ReportProgress();  // the headers of the last window came after the last read
}

}  // namespace

AlignResult AlignHeaders(std::FILE *Input, std::FILE *Output, const PassSettings &Settings) {
  Start(Input, Output, Settings);
  Pass(Read(Out, TailSize + ReadSize));
  return result;
}

AlignResult AlignHeld(int Size, std::FILE *Output, const PassSettings &Settings) {
  Start(nullptr, Output, Settings);
  ended = true;
  bytesRead = Size;
  Pass(Size);
  return result;
}
