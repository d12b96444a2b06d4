// The table of files by device and inode: an array probed in order from the
// key's hash, at most three quarters full, marks and all.
#include "keys.h"

#include <cstdlib>

namespace frontend {

namespace {

constexpr int Empty = -1, Removed = -2;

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

// The slot that holds key, or where it would go: the first removed mark
// passed, else the empty slot that ends the probe.
size_t Find(const KeyTable &t, Key key, bool &found) {
  size_t mark = t.size;
  for (size_t at = Start(t, key);; at = Next(t, at)) {
    const KeyTable::Slot &s = t.slots[at];
    if (s.value == Empty) {
      found = false;
      return mark < t.size ? mark : at;
    }
    if (s.value == Removed) {
      if (mark == t.size) mark = at;
    } else if (Holds(s, key)) {
      found = true;
      return at;
    }
  }
}

// A new array of size slots holding the kept keys, the marks left behind.
bool Rebuild(KeyTable &t, size_t size) {
  auto *slots = static_cast<KeyTable::Slot *>(std::malloc(sizeof(KeyTable::Slot) * size));
  if (!slots) return false;
  for (size_t n = 0; n < size; n++) slots[n].value = Empty;
  KeyTable bigger = t;
  bigger.slots = slots;
  bigger.size = size;
  bigger.used = bigger.removed = 0;
  for (size_t n = 0; n < t.size; n++)
    if (t.slots[n].value >= 0) {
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

// Marks alone may fill a table: it is rebuilt at its size where its keys
// take a quarter of it, else at twice its size.
bool Put(KeyTable &t, Key key, int value) {
  if (4 * (t.used + 1) > 3 * t.size) {
    const size_t live = t.used - t.removed;
    const size_t size = t.size == 0 ? SizeFor(0) : 4 * (live + 1) <= t.size ? t.size : 2 * t.size;
    if (!Rebuild(t, size)) return false;
  }
  bool found;
  KeyTable::Slot &s = t.slots[Find(t, key, found)];
  if (!found && s.value == Removed) t.removed--;
  if (!found && s.value == Empty) t.used++;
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

void Remove(KeyTable &t, Key key) {
  if (!t.size) return;
  bool found;
  size_t at = Find(t, key, found);
  if (!found) return;
  t.slots[at].value = Removed;
  t.removed++;
}

void FreeTable(KeyTable &t) {
  std::free(t.slots);
  t = KeyTable{nullptr, 0, 0, 0, t.hash};
}

}  // namespace frontend
