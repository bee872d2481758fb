// libFuzzer target for the terminal key decoder: any bytes a terminal might send, decoded twice,
// once as one burst (flushed at the end) and once with a flush after every byte, as when each
// byte arrives in a pass of its own. Aborts when an invariant fails:
// - every call gives 0 to kMaxKeysPerByte keys, each of one code, or of two with 0 or 224 first,
//   every code in 0..255, and a flush leaves no key under way;
// - a byte that arrives inside an escape sequence never gives a loose 113 (q) or 32 (space), that
//   is one that is not the second code of an extended key;
// - a loose 113 comes only from a `q` byte, a loose 32 only from a space byte, each the last code
//   of its byte;
// - a stall (a flush at any byte) drops the key under way, giving at most the lone Esc's 27, and
//   the bytes after it decode as they would from a fresh decoder;
// - a sequence longer than kMaxKeyBytes (Esc, '[' or 'O', and more parameter bytes than fit)
//   gives no code from any of its bytes after the Esc, and the bytes after its parameters decode
//   as they would from a fresh decoder.
// An escape sequence is Esc and the ASCII bytes after it, up to kMaxKeyBytes. Esc before a byte
// outside ASCII is Alt with a character; a malformed character ends at the byte that breaks it,
// which then is a key of its own, as it is without Alt.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "desktop/terminal-keys.h"

namespace rangemeter {
namespace {

constexpr unsigned char kEsc = 0x1B;

void Fail(const char* what, size_t at) {
  std::fprintf(stderr, "key decoder invariant broken at byte %zu: %s\n", at, what);
  std::abort();
}

// Checks one call's keys; `byte` is the byte fed (-1 for a flush), `inSequence` whether the
// decoder held the start of an escape sequence before it.
void Check(const Key* keys, int count, int byte, bool inSequence, size_t at) {
  if (count < 0 || count > kMaxKeysPerByte) {
    Fail("key count out of range", at);
  }
  for (int k = 0; k < count; ++k) {
    const Key& key = keys[k];
    if (key.count < 1 || key.count > 2 ||
        (key.count == 2 && key.codes[0] != 0 && key.codes[0] != 224)) {
      Fail("a key neither one code nor an extended key's two", at);
    }
    for (int c = 0; c < key.count; ++c) {
      if (key.codes[c] < 0 || key.codes[c] > 255) {
        Fail("code outside 0..255", at);
      }
    }
    int code = key.codes[0];
    if (key.count == 1 && (code == 113 || code == 32)) {
      if (inSequence) {
        Fail("a loose 113 or 32 from inside an escape sequence", at);
      }
      if (code != byte || k != count - 1) {
        Fail("a loose 113 or 32 not from its own byte", at);
      }
    }
  }
}

void Decode(const uint8_t* data, size_t size, bool flushEachByte) {
  KeyDecoder decoder = NewKeyDecoder();
  Key keys[kMaxKeysPerByte];
  for (size_t at = 0; at < size; ++at) {
    bool inSequence = decoder.heldLength > 0 && decoder.held[0] == kEsc &&
                      (decoder.heldLength == 1 || decoder.held[1] < 0x80);
    Check(keys, DecodeKeyByte(&decoder, data[at], keys), data[at], inSequence, at);
    if (decoder.heldLength < 0 || decoder.heldLength >= kMaxKeyBytes) {
      Fail("held length out of range", at);
    }
    if (flushEachByte) {
      Check(keys, FlushKeyDecoder(&decoder, keys), -1, false, at);
    }
  }
  Check(keys, FlushKeyDecoder(&decoder, keys), -1, false, size);
  if (decoder.heldLength != 0 || decoder.skipping) {
    Fail("a key still under way after a flush", size);
  }
}

// Every code the decoder gives for the bytes, flushed at the end when asked.
std::vector<int> Codes(KeyDecoder* decoder, const uint8_t* data, size_t size, bool flush) {
  std::vector<int> got;
  Key keys[kMaxKeysPerByte];
  auto add = [&got, &keys](int count) {
    for (int k = 0; k < count; ++k) {
      got.insert(got.end(), keys[k].codes, keys[k].codes + keys[k].count);
    }
  };
  for (size_t at = 0; at < size; ++at) {
    add(DecodeKeyByte(decoder, data[at], keys));
  }
  if (flush) {
    add(FlushKeyDecoder(decoder, keys));
  }
  return got;
}

// The bytes from `at` on, decoded by this decoder and by a fresh one, give the same codes.
bool ReadFresh(KeyDecoder* decoder, const uint8_t* data, size_t size, size_t at) {
  KeyDecoder fresh = NewKeyDecoder();
  return Codes(decoder, data + at, size - at, true) == Codes(&fresh, data + at, size - at, true);
}

// A stall at a byte that the input's first byte picks.
void CheckStall(const uint8_t* data, size_t size) {
  if (size == 0) {
    return;
  }
  size_t at = data[0] % (size + 1);
  KeyDecoder decoder = NewKeyDecoder();
  Codes(&decoder, data, at, false);
  bool loneEsc = decoder.heldLength == 1 && decoder.held[0] == kEsc;
  Key keys[kMaxKeysPerByte];
  int count = FlushKeyDecoder(&decoder, keys);
  if (count != (loneEsc ? 1 : 0) ||
      (count == 1 && (keys[0].count != 1 || keys[0].codes[0] != 27))) {
    Fail("a stalled key not dropped at the stall", at);
  }
  if (!ReadFresh(&decoder, data, size, at)) {
    Fail("the bytes after a stall not read fresh", at);
  }
}

bool IsParameterByte(uint8_t c) { return c >= 0x20 && c <= 0x3F; }

// The first sequence in the input longer than kMaxKeyBytes.
void CheckOverlong(const uint8_t* data, size_t size) {
  for (size_t esc = 0; esc + 2 < size; ++esc) {
    if (data[esc] != kEsc || (data[esc + 1] != '[' && data[esc + 1] != 'O')) {
      continue;
    }
    size_t end = esc + 2;  // the first byte after the parameters
    while (end < size && IsParameterByte(data[end])) {
      ++end;
    }
    if (end - esc < static_cast<size_t>(kMaxKeyBytes)) {
      continue;  // held whole: a sequence that fits
    }
    KeyDecoder decoder = NewKeyDecoder();
    Codes(&decoder, data, esc + 1, false);
    if (!Codes(&decoder, data + esc + 1, end - esc - 1, false).empty()) {
      Fail("a code from inside an overlong sequence", esc);
    }
    if (!ReadFresh(&decoder, data, size, end)) {
      Fail("the bytes after an overlong sequence not read fresh", end);
    }
    return;
  }
}

}  // namespace
}  // namespace rangemeter

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rangemeter::Decode(data, size, false);
  rangemeter::Decode(data, size, true);
  rangemeter::CheckStall(data, size);
  rangemeter::CheckOverlong(data, size);
  return 0;
}
