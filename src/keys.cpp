// The table of files by device and inode: an array probed in order from the
// key's hash, at most three quarters full.
#include "keys.h"

#include <cstdlib>
#include <cstring>

namespace frontend {

namespace {

constexpr int Empty = -1;

static_assert(sizeof(KeyTable::Slot) == 16, "a slot is what a file costs a table");

// splitmix64's finalizer over both numbers: a device's inodes, numbered in
// a row, spread over the whole table.
uint64_t Mix(Key k) {
  uint64_t x = static_cast<uint64_t>(k.ino) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(k.dev);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint32_t Device(dev_t dev) {
  return static_cast<uint32_t>(static_cast<uint64_t>(dev) ^ (static_cast<uint64_t>(dev) >> 32));
}

bool Holds(const KeyTable::Slot &s, Key k) {
  return s.ino == static_cast<uint64_t>(k.ino) && s.dev == Device(k.dev);
}

// The hash, of the key as a slot keeps it, taken to the table's size by the
// high half of a product, so that the size need not be a power of two.
size_t Start(const KeyTable &t, Key key) {
  const Key k = {static_cast<dev_t>(Device(key.dev)), key.ino};
  const uint64_t h = t.hash ? t.hash(k) : Mix(k);
  return static_cast<size_t>((static_cast<unsigned __int128>(h) * t.size) >> 64);
}

size_t Next(const KeyTable &t, size_t at) { return at + 1 == t.size ? 0 : at + 1; }

// The least size that holds count keys at three quarters full.
size_t SizeFor(size_t count) {
  const size_t size = (4 * count + 6) / 3;
  return size < 16 ? 16 : size;
}

// The slot that holds key, or the empty slot where it would go.
size_t Find(const KeyTable &t, Key key, bool &found) {
  for (size_t at = Start(t, key);; at = Next(t, at)) {
    const KeyTable::Slot &s = t.slots[at];
    found = s.value != Empty;
    if (!found || Holds(s, key)) return at;
  }
}

// A new array of size slots holding the kept keys.
bool Rebuild(KeyTable &t, size_t size) {
  auto *slots = static_cast<KeyTable::Slot *>(std::malloc(sizeof(KeyTable::Slot) * size));
  if (!slots) return false;
  for (size_t n = 0; n < size; n++) slots[n].value = Empty;
  KeyTable bigger = t;
  bigger.slots = slots;
  bigger.size = size;
  bigger.used = 0;
  for (size_t n = 0; n < t.size; n++)
    if (t.slots[n].value != Empty) {
      bool found;
      const Key key = {static_cast<dev_t>(t.slots[n].dev), static_cast<ino_t>(t.slots[n].ino)};
      KeyTable::Slot &s = slots[Find(bigger, key, found)];
      s = t.slots[n];
      bigger.used++;
    }
  std::free(t.slots);
  t = bigger;
  return true;
}

}  // namespace

bool Reserve(KeyTable &t, size_t count) {
  const size_t size = SizeFor(count);
  return size <= t.size || Rebuild(t, size);
}

bool Put(KeyTable &t, Key key, int value) {
  if (4 * (t.used + 1) > 3 * t.size && !Rebuild(t, t.size ? 2 * t.size : SizeFor(0))) return false;
  bool found;
  KeyTable::Slot &s = t.slots[Find(t, key, found)];
  if (!found) t.used++;
  s.ino = static_cast<uint64_t>(key.ino);
  s.dev = Device(key.dev);
  s.value = value;
  return true;
}

int Get(const KeyTable &t, Key key) {
  if (!t.size) return -1;
  bool found;
  size_t at = Find(t, key, found);
  return found ? t.slots[at].value : -1;
}

void FreeTable(KeyTable &t) {
  std::free(t.slots);
  t = KeyTable{nullptr, 0, 0, t.hash};
}

uint64_t TextHash(const char *text, size_t n) {
  uint64_t h = 14695981039346656037ULL;
  for (size_t k = 0; k < n; k++) h = (h ^ static_cast<unsigned char>(text[k])) * 1099511628211ULL;
  return h;
}

uint64_t TextHash(const char *text) { return TextHash(text, std::strlen(text)); }

}  // namespace frontend
