// Files by device and inode, what two names of one file share: a table from
// such keys to a number, whose look-ups cost the same however many files a
// run has.
#ifndef FRONTEND_KEYS_H
#define FRONTEND_KEYS_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace frontend {

struct Key {
  dev_t dev;
  ino_t ino;
};

inline Key KeyOf(const struct stat &st) { return {st.st_dev, st.st_ino}; }

// A text's FNV-1a hash, for keys of names: two texts of one hash are one key.
uint64_t TextHash(const char *text);
// The same of the first n bytes of text.
uint64_t TextHash(const char *text, std::size_t n);

// Open addressing with linear probing; hash may be set for a test.
// A slot is 16 bytes, and a table of n keys at most 4n/3 + 16 slots: a
// million files cost some 21 bytes each. Linux's device numbers are 32 bits
// (the kernel's dev_t), so a slot keeps 32 bits of the device: two devices
// that differed above them would be taken for one, and a file refused, never
// written over.
struct KeyTable {
  struct Slot {
    uint64_t ino;
    uint32_t dev;
    int32_t value;  // Empty, or the number kept
  };
  Slot *slots = nullptr;
  std::size_t size = 0, used = 0;
  uint64_t (*hash)(Key) = nullptr;
};

// Room for count keys without growing; false where memory runs out.
bool Reserve(KeyTable &t, std::size_t count);

// Keeps value (0 or more) for key, in place of what it had; false where
// memory runs out.
bool Put(KeyTable &t, Key key, int value);

// The value kept for key, or -1.
int Get(const KeyTable &t, Key key);

void FreeTable(KeyTable &t);

}  // namespace frontend

#endif
