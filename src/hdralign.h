// hdralign: pads the text headers of a data file so that each closing brace
// and the byte after it end a block of the output, 512 bytes by default.
#ifndef HDRALIGN_H
#define HDRALIGN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int ReadSize = 1048576;  // bytes asked of each chunk read
constexpr int TailSize = 8;        // bytes carried between windows: the keyword's length
constexpr int AlignSize = 512;     // the default block each brace is aligned to

// The scan window. The first read fills it from position 0, its first 8
// bytes standing for the tail; after that the carried tail is at 0 to 7 and
// the latest chunk from 8 on.
extern unsigned char (&Out)[TailSize + ReadSize];

enum class Fault { None, Read, Write };

struct AlignResult {
  Fault fault = Fault::None;
  int error = 0;           // errno of the call that failed
  int64_t headers = 0;     // headers whose brace was found: padded, or in check mode aligned
  int64_t spaces = 0;      // spaces written before the braces
  int64_t unaligned = -1;  // check mode: input offset of the first unaligned header's keyword
  // Check mode, where a header is unaligned: the input's size if the window
  // holds all of it, for AlignHeld; else -1, and the input is read again.
  int held = -1;
};

// What the pass needs to know beyond its two streams, given once.
struct PassSettings {
  // The output's offset of the first byte written: blocks are those of the
  // output file, which may already hold data when it is standard output.
  int64_t offset = 0;
  // The block each brace is aligned to, at its offset blockSize - 2: a power
  // of two from 512 to 1 MiB.
  int blockSize = AlignSize;
  // Writes nothing, Output may be null: the pass stops at the first header
  // that would get spaces and reports its keyword's offset in unaligned.
  bool checkOnly = false;
  // Called after every read and once when the pass ends, with the input
  // bytes read and the headers counted so far; context is passed through.
  void (*progress)(int64_t bytesRead, int64_t headers, void *context) = nullptr;
  void *context = nullptr;
  // The size of the output stream's buffer, where the output is a file: a run
  // as long goes straight to the file, after what the buffer holds, for
  // through the buffer it would be copied once more. 0: every run through
  // the stream.
  std::size_t outBuffer = 0;
  // The descriptor those runs go to: the output stream's own where -1, for a
  // stream made over a descriptor may not tell it.
  int outFd = -1;
};

// Writes all n bytes at p to fd, asked again after a signal or a short
// write: 0, or the errno of the write that failed (EIO where one wrote
// nothing). The pass's direct writes and the front end's lines use it.
int WriteAll(int fd, const void *p, std::size_t n);

// Copies Input to Output, padding every header; stops at the first fault, or
// in check mode at the first unaligned header.
AlignResult AlignHeaders(std::FILE *Input, std::FILE *Output, const PassSettings &Settings = {});

// The same for an input of Size bytes that is all in the window, from Out[0]
// on, as check mode left it (AlignResult::held): a small file is read once.
AlignResult AlignHeld(int Size, std::FILE *Output, const PassSettings &Settings = {});

// The lowest window position p, Start <= p < Size, where "headerid" stands in
// any letter case, or -1. Reads Out up to position Size + 6.
int CheckBlock(int Start, int Size);

// The vector ways built: those of the processor built for, unless
// HDRALIGN_PORTABLE asks for the portable way alone.
#if defined(__x86_64__) && !defined(HDRALIGN_PORTABLE)
#define HDRALIGN_X86 1
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(HDRALIGN_PORTABLE)
#define HDRALIGN_NEON 1
#endif

// CheckBlock's ways, each with its contract. The portable one takes 32
// positions a step in 64-bit words; CheckWords is it for either byte order,
// so that the tests can run a big-endian CPU's loads on a little-endian one.
int CheckBlockPortable(int Start, int Size);
template <bool BigEndian>
int CheckWords(int Start, int Size);
#if HDRALIGN_X86
int CheckBlockSse2(int Start, int Size);
int CheckBlockAvx2(int Start, int Size);
int CheckBlockAvx512(int Start, int Size);
#elif HDRALIGN_NEON
int CheckBlockNeon(int Start, int Size);
#endif

// The way CheckBlock takes: the fastest the CPU has, chosen at the first
// search of the run. A test may set any of the ways above.
extern int (*SearchWay)(int Start, int Size);

#endif
