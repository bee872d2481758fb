#include "desktop/terminal-keys.h"

namespace rangemeter {

namespace {

constexpr unsigned char kEsc = 0x1B;

enum class Match {
  kMore,   // the held bytes are the start of a key: wait for the next byte
  kDone,   // the held bytes are one whole key
  kBreak,  // the held bytes but the last are one whole key; the last byte begins the next key
};

struct Result {
  Match match;
  int count;
  int codes[2];
};

constexpr Result kMoreResult = {Match::kMore, 0, {0, 0}};
constexpr Result kDropped = {Match::kDone, 0, {0, 0}};
constexpr Result kBrokenOff = {Match::kBreak, 0, {0, 0}};

Result One(int code) { return {Match::kDone, 1, {code, 0}}; }
Result Two(int first, int second) { return {Match::kDone, 2, {first, second}}; }

// The keys that Windows' console reports with two codes, in the order of kExtendedCodes.
enum ExtendedKey {
  kHome,
  kUp,
  kPageUp,
  kLeft,
  kRight,
  kEnd,
  kDown,
  kPageDown,
  kInsert,
  kDelete,
  kF1,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12,
  kNoKey,
};

// Their two codes alone, with Shift, with Ctrl and with Alt, as Windows' console gives them.
constexpr int kExtendedCodes[kNoKey][4][2] = {
    {{224, 71}, {224, 71}, {224, 119}, {0, 151}},      // Home
    {{224, 72}, {224, 72}, {224, 141}, {0, 152}},      // Up
    {{224, 73}, {224, 73}, {224, 132}, {0, 153}},      // Page Up
    {{224, 75}, {224, 75}, {224, 115}, {0, 155}},      // Left
    {{224, 77}, {224, 77}, {224, 116}, {0, 157}},      // Right
    {{224, 79}, {224, 79}, {224, 117}, {0, 159}},      // End
    {{224, 80}, {224, 80}, {224, 145}, {0, 160}},      // Down
    {{224, 81}, {224, 81}, {224, 118}, {0, 161}},      // Page Down
    {{224, 82}, {224, 82}, {224, 146}, {0, 162}},      // Insert
    {{224, 83}, {224, 83}, {224, 147}, {0, 163}},      // Delete
    {{0, 59}, {0, 84}, {0, 94}, {0, 104}},             // F1
    {{0, 60}, {0, 85}, {0, 95}, {0, 105}},             // F2
    {{0, 61}, {0, 86}, {0, 96}, {0, 106}},             // F3
    {{0, 62}, {0, 87}, {0, 97}, {0, 107}},             // F4
    {{0, 63}, {0, 88}, {0, 98}, {0, 108}},             // F5
    {{0, 64}, {0, 89}, {0, 99}, {0, 109}},             // F6
    {{0, 65}, {0, 90}, {0, 100}, {0, 110}},            // F7
    {{0, 66}, {0, 91}, {0, 101}, {0, 111}},            // F8
    {{0, 67}, {0, 92}, {0, 102}, {0, 112}},            // F9
    {{0, 68}, {0, 93}, {0, 103}, {0, 113}},            // F10
    {{224, 133}, {224, 135}, {224, 137}, {224, 139}},  // F11
    {{224, 134}, {224, 136}, {224, 138}, {224, 140}},  // F12
};

// The codes of an extended key with an xterm modifier parameter (1 + Shift 1, Alt 2, Ctrl 4,
// Meta 8). Windows looks at Alt first, then Ctrl, then Shift.
Result Extended(ExtendedKey key, int modifier) {
  if (key == kNoKey || modifier < 1 || modifier > 16) {
    return kDropped;
  }
  int bits = modifier - 1;
  int column = (bits & 2) != 0 ? 3 : (bits & 4) != 0 ? 2 : (bits & 1) != 0 ? 1 : 0;
  return Two(kExtendedCodes[key][column][0], kExtendedCodes[key][column][1]);
}

// The key of a sequence's final letter: cursor keys, Home, End and F1-F4.
ExtendedKey LetterKey(unsigned char final) {
  switch (final) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    case 'P': return kF1;
    case 'Q': return kF2;
    case 'R': return kF3;
    case 'S': return kF4;
    default: return kNoKey;
  }
}

// The key of "ESC [ number ~" (VT220 style, with the rxvt variants of Home and End).
ExtendedKey TildeKey(int number) {
  switch (number) {
    case 1:
    case 7: return kHome;
    case 2: return kInsert;
    case 3: return kDelete;
    case 4:
    case 8: return kEnd;
    case 5: return kPageUp;
    case 6: return kPageDown;
    case 11: return kF1;
    case 12: return kF2;
    case 13: return kF3;
    case 14: return kF4;
    case 15: return kF5;
    case 17: return kF6;
    case 18: return kF7;
    case 19: return kF8;
    case 20: return kF9;
    case 21: return kF10;
    case 23: return kF11;
    case 24: return kF12;
    default: return kNoKey;
  }
}

// Up to two decimal parameters separated by ';'; a missing one is 1.
struct Params {
  bool known;  // only digits and at most one ';'
  int count;
  int first;
  int second;
};

Params ParseParams(const unsigned char* bytes, int length) {
  Params params = {true, 0, 1, 1};
  int values[2] = {1, 1};
  int value = -1;
  int index = 0;
  for (int k = 0; k < length && params.known; ++k) {
    unsigned char c = bytes[k];
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      params.known = value <= 999;
    } else if (c == ';' && index == 0) {
      if (value >= 0) {
        values[0] = value;
      }
      value = -1;
      index = 1;
    } else {
      params.known = false;
    }
  }
  if (value >= 0) {
    values[index] = value;
  }
  params.count = length == 0 ? 0 : index + 1;
  params.first = values[0];
  params.second = values[1];
  return params;
}

bool IsFinalByte(unsigned char c) { return c >= 0x40 && c <= 0x7E; }
// Parameter (0x30-0x3F) and intermediate (0x20-0x2F) bytes of an escape sequence.
bool IsInnerByte(unsigned char c) { return c >= 0x20 && c <= 0x3F; }

// "ESC [ params final", params and final already whole.
Result LookupCsi(const unsigned char* params, int length, unsigned char final) {
  Params parsed = ParseParams(params, length);
  if (!parsed.known) {
    return kDropped;
  }
  if (final == '~') {
    return Extended(TildeKey(parsed.first), parsed.second);
  }
  if (final == 'Z' && length == 0) {
    return Two(0, 15);  // Shift+Tab
  }
  if (parsed.first != 1) {
    return kDropped;
  }
  return Extended(LetterKey(final), parsed.second);
}

// "ESC O params final": cursor keys, Home, End and F1-F4 (the modifier alone or after "1;"), and
// the keypad in application mode, which gives its characters.
Result LookupSs3(const unsigned char* params, int length, unsigned char final) {
  Params parsed = ParseParams(params, length);
  if (!parsed.known) {
    return kDropped;
  }
  if (final == 'M') {
    return One(13);
  }
  if (final >= 'j' && final <= 'y') {
    return One(final - 0x40);  // * + , - . / and the digits
  }
  return Extended(LetterKey(final), parsed.count == 2 ? parsed.second : parsed.first);
}

Result MatchSequence(const unsigned char* s, int n, bool csi) {
  if (n == 2) {
    return kMoreResult;
  }
  if (csi && s[2] == '[') {  // the Linux console's F1-F5: ESC [ [ A..E
    if (n == 3) {
      return kMoreResult;
    }
    if (n == 4 && s[3] >= 'A' && s[3] <= 'E') {
      return Extended(static_cast<ExtendedKey>(kF1 + (s[3] - 'A')), 1);
    }
    // Anything else after ESC [ [ is read to its end like any sequence and dropped, so that a
    // space or a digit in it never comes out loose.
  }
  unsigned char c = s[n - 1];
  if (IsInnerByte(c)) {
    return kMoreResult;
  }
  if (!IsFinalByte(c)) {
    return kBrokenOff;  // not a sequence after all: dropped up to here
  }
  return csi ? LookupCsi(s + 2, n - 3, c) : LookupSs3(s + 2, n - 3, c);
}

// A UTF-8 character. Those of Latin-1 give their code (128..255) as a console with that code
// page would; all others, and malformed bytes, are dropped.
Result MatchUtf8(const unsigned char* s, int n) {
  unsigned char lead = s[0];
  int need = lead >= 0xC2 && lead <= 0xDF   ? 2
             : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                            : 0;
  if (need == 0) {
    return kDropped;
  }
  if (n > 1 && (s[n - 1] & 0xC0) != 0x80) {
    return kBrokenOff;
  }
  if (n < need) {
    return kMoreResult;
  }
  int point = need == 2 ? ((lead & 0x1F) << 6) | (s[1] & 0x3F) : 0x100;
  return point <= 0xFF ? One(point) : kDropped;
}

Result MatchKey(const unsigned char* s, int n) {
  if (s[0] >= 0x80) {
    return MatchUtf8(s, n);
  }
  if (s[0] != kEsc) {
    switch (s[0]) {
      case 0x00: return Two(0, 3);  // Ctrl+@, as Windows reports Ctrl+2
      case 0x7F: return One(8);     // Backspace
      default: return One(s[0]);    // Enter arrives as 13: the terminal does not map it
    }
  }
  if (n == 1) {
    return kMoreResult;
  }
  switch (s[1]) {
    case kEsc: return {Match::kBreak, 1, {27, 0}};  // Esc, and the next key begins
    case '[': return MatchSequence(s, n, true);
    case 'O': return MatchSequence(s, n, false);
    default: break;
  }
  if (s[1] >= 0x80) {  // Alt with a character outside ASCII: dropped whole
    Result character = MatchUtf8(s + 1, n - 1);
    return character.match == Match::kDone ? kDropped : character;
  }
  return kDropped;  // Alt with an ASCII key: dropped whole, never split into Esc and the key
}

int Append(Key keys[kMaxKeysPerByte], int count, const Result& result) {
  if (result.count > 0) {
    keys[count++] = {result.count, {result.codes[0], result.codes[1]}};
  }
  return count;
}

}  // namespace

KeyDecoder NewKeyDecoder() { return KeyDecoder{{0}, 0, false}; }

int DecodeKeyByte(KeyDecoder* decoder, unsigned char byte, Key keys[kMaxKeysPerByte]) {
  if (decoder->skipping) {
    if (IsInnerByte(byte)) {
      return 0;
    }
    decoder->skipping = false;  // the byte after an overlong sequence's parameters is a key
  }
  decoder->held[decoder->heldLength++] = byte;
  Result result = MatchKey(decoder->held, decoder->heldLength);
  int count = 0;
  if (result.match == Match::kBreak) {
    count = Append(keys, count, result);
    decoder->held[0] = byte;
    decoder->heldLength = 1;
    result = MatchKey(decoder->held, 1);  // one byte is never broken off
  }
  if (result.match == Match::kDone) {
    count = Append(keys, count, result);
    decoder->heldLength = 0;
  } else if (decoder->heldLength == kMaxKeyBytes) {
    // Only an escape sequence grows this long, and no key's does: it is dropped with the rest of
    // its parameters as they arrive, and what follows them is read fresh, so that a key typed
    // after it is never taken for its final byte.
    decoder->skipping = true;
    decoder->heldLength = 0;
  }
  return count;
}

int FlushKeyDecoder(KeyDecoder* decoder, Key keys[kMaxKeysPerByte]) {
  int count = 0;
  if (decoder->heldLength == 1 && decoder->held[0] == kEsc) {
    keys[count++] = {1, {27, 0}};
  }
  decoder->heldLength = 0;
  decoder->skipping = false;
  return count;
}

static_assert(kKeyQueueCodes >= 3, "room for a half-taken key's second code and any key");

KeyQueue NewKeyQueue() { return KeyQueue{{0}, {false}, 0, 0}; }

void PushKey(KeyQueue* queue, const Key& key) {
  while (queue->length + key.count > kKeyQueueCodes) {
    // The oldest key not begun goes: the first one, or the one after a key half taken.
    int rest = queue->keyStart[queue->start] ? 0 : 1;
    int dropped = 1;
    while (rest + dropped < queue->length &&
           !queue->keyStart[(queue->start + rest + dropped) % kKeyQueueCodes]) {
      ++dropped;
    }
    int kept = queue->codes[queue->start];
    queue->start = (queue->start + dropped) % kKeyQueueCodes;
    queue->length -= dropped;
    if (rest == 1) {
      queue->codes[queue->start] = kept;  // the half-taken key's second code, moved up
      queue->keyStart[queue->start] = false;
    }
  }
  for (int k = 0; k < key.count; ++k) {
    int at = (queue->start + queue->length++) % kKeyQueueCodes;
    queue->codes[at] = key.codes[k];
    queue->keyStart[at] = k == 0;
  }
}

int TakeKeyCode(KeyQueue* queue) {
  if (queue->length == 0) {
    return -1;
  }
  int code = queue->codes[queue->start];
  queue->start = (queue->start + 1) % kKeyQueueCodes;
  --queue->length;
  return code;
}

}  // namespace rangemeter
