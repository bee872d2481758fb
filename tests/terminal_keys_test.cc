#include "desktop/terminal-keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meter/constants.h"

namespace rangemeter {
namespace {

// Every key the decoder gives for the bytes, with the key under way ended at the end.
std::vector<std::vector<int>> DecodeKeys(const std::string& bytes) {
  KeyDecoder decoder = NewKeyDecoder();
  std::vector<std::vector<int>> got;
  Key keys[kMaxKeysPerByte];
  auto add = [&got, &keys](int count) {
    for (int k = 0; k < count; ++k) {
      got.emplace_back(keys[k].codes, keys[k].codes + keys[k].count);
    }
  };
  for (char byte : bytes) {
    add(DecodeKeyByte(&decoder, static_cast<unsigned char>(byte), keys));
  }
  add(FlushKeyDecoder(&decoder, keys));
  return got;
}

// Every code the decoder gives for the bytes, in order.
std::vector<int> Decode(const std::string& bytes) {
  std::vector<int> got;
  for (const std::vector<int>& key : DecodeKeys(bytes)) {
    got.insert(got.end(), key.begin(), key.end());
  }
  return got;
}

struct KeyCase {
  const char* name;
  std::string bytes;
  std::vector<int> codes;
};

const KeyCase kKeyCases[] = {
    // Character keys give their code.
    {"q", "q", {113}},
    {"Q", "Q", {81}},
    {"space", " ", {32}},
    {"digits and signs", "0~", {48, 126}},
    {"Enter", "\r", {13}},
    {"Ctrl+J", "\n", {10}},
    {"Tab", "\t", {9}},
    {"Backspace as DEL", "\x7f", {8}},
    {"Backspace as BS", "\b", {8}},
    {"Ctrl+A", "\x01", {1}},
    {"Ctrl+S and Ctrl+Q", "\x13\x11", {19, 17}},
    {"Ctrl+@", std::string(1, '\0'), {0, 3}},
    {"Esc alone", "\x1b", {27}},
    {"Esc twice", "\x1b\x1b", {27, 27}},
    {"Esc then an arrow", "\x1b\x1b[A", {27, 224, 72}},
    // Cursor and editing keys: 224 and the key's code, in every form terminals send them.
    {"Up", "\x1b[A", {224, 72}},
    {"Down", "\x1b[B", {224, 80}},
    {"Right", "\x1b[C", {224, 77}},
    {"Left", "\x1b[D", {224, 75}},
    {"Up, application mode", "\x1bOA", {224, 72}},
    {"Left, application mode", "\x1bOD", {224, 75}},
    {"Home", "\x1b[H", {224, 71}},
    {"Home, application mode", "\x1bOH", {224, 71}},
    {"Home, VT220", "\x1b[1~", {224, 71}},
    {"Home, rxvt", "\x1b[7~", {224, 71}},
    {"End", "\x1b[F", {224, 79}},
    {"End, VT220", "\x1b[4~", {224, 79}},
    {"End, rxvt", "\x1b[8~", {224, 79}},
    {"Insert", "\x1b[2~", {224, 82}},
    {"Delete", "\x1b[3~", {224, 83}},
    {"Page Up", "\x1b[5~", {224, 73}},
    {"Page Down", "\x1b[6~", {224, 81}},
    // Function keys: 0 and 59..68 for F1-F10, 224 and 133/134 for F11/F12.
    {"F1", "\x1bOP", {0, 59}},
    {"F2", "\x1bOQ", {0, 60}},
    {"F3", "\x1bOR", {0, 61}},
    {"F4", "\x1bOS", {0, 62}},
    {"F1, rxvt", "\x1b[11~", {0, 59}},
    {"F4, rxvt", "\x1b[14~", {0, 62}},
    {"F1, Linux console", "\x1b[[A", {0, 59}},
    {"F5, Linux console", "\x1b[[E", {0, 63}},
    {"F5", "\x1b[15~", {0, 63}},
    {"F6", "\x1b[17~", {0, 64}},
    {"F7", "\x1b[18~", {0, 65}},
    {"F8", "\x1b[19~", {0, 66}},
    {"F9", "\x1b[20~", {0, 67}},
    {"F10", "\x1b[21~", {0, 68}},
    {"F11", "\x1b[23~", {224, 133}},
    {"F12", "\x1b[24~", {224, 134}},
    // With modifiers, as Windows gives them (Alt before Ctrl before Shift).
    {"Alt+F10", "\x1b[21;3~", {0, 113}},
    {"Shift+F1", "\x1b[1;2P", {0, 84}},
    {"Shift+F1, SS3 form", "\x1bO2P", {0, 84}},
    {"Ctrl+F5", "\x1b[15;5~", {0, 98}},
    {"Alt+F1", "\x1b[1;3P", {0, 104}},
    {"Ctrl+Alt+F2", "\x1b[1;7Q", {0, 105}},
    {"Shift+F12", "\x1b[24;2~", {224, 136}},
    {"Alt+F12", "\x1b[24;3~", {224, 140}},
    {"Ctrl+Up", "\x1b[1;5A", {224, 141}},
    {"Ctrl+Page Up", "\x1b[5;5~", {224, 132}},
    {"Shift+Right", "\x1b[1;2C", {224, 77}},
    {"Alt+Left", "\x1b[1;3D", {0, 155}},
    {"Alt+Delete", "\x1b[3;3~", {0, 163}},
    {"Shift+Tab", "\x1b[Z", {0, 15}},
    // The keypad in application mode gives its characters.
    {"keypad Enter", "\x1bOM", {13}},
    {"keypad 5", "\x1bOu", {'5'}},
    {"keypad plus", "\x1bOk", {'+'}},
    // Sequences that are not known are dropped whole: nothing of them comes out.
    {"Alt+q", "\x1bq", {}},
    {"Alt+space", "\x1b ", {}},
    {"Alt+Enter", "\x1b\r", {}},
    {"unknown tilde number", "\x1b[99~", {}},
    {"unknown final", "\x1b[5q", {}},
    {"private parameters", "\x1b[?1;2c", {}},
    {"kitty key report of q", "\x1b[113;5u", {}},
    {"focus in", "\x1b[I", {}},
    {"cursor position report", "\x1b[24;80R", {}},
    {"three parameters", "\x1b[1;2;3~", {}},
    {"intermediate byte", "\x1b[1 q", {}},
    {"letter key with a number", "\x1b[2A", {}},
    {"unfinished at the end", "\x1b[1;", {}},
    {"SS3 unfinished at the end", "\x1bO", {}},
    // A sequence longer than any key's is dropped with all its parameters; the byte after them
    // is a key of its own, never the sequence's final byte.
    {"overlong sequence, then q", "\x1b[" + std::string(25, '2') + "q", {113}},
    {"overlong sequence with every kind of parameter byte, then q",
     "\x1b[" + std::string(100, '1') + ";113 ?q" + "q",
     {113, 113}},
    {"overlong sequence cut by a control byte", "\x1b[" + std::string(30, '1') + "\r", {13}},
    {"longest sequence held, its final q dropped with it",
     "\x1b[" + std::string(kMaxKeyBytes - 3, '1') + "q",
     {}},
    {"one byte longer, the q a key", "\x1b[" + std::string(kMaxKeyBytes - 2, '1') + "q", {113}},
    {"overlong SS3 sequence with a space in it", "\x1bO" + std::string(20, '5') + " A", {'A'}},
    {"Linux console prefix with a space", "\x1b[[ 1~q", {113}},
    {"Linux console prefix with parameters", "\x1b[[1;5Aq", {113}},
    {"Linux console prefix cut by a control byte", "\x1b[[\r", {13}},
    {"sequence cut by Esc", "\x1b[1\x1b[B", {224, 80}},
    {"sequence cut by a control byte", "\x1b[1\r", {13}},
    // Characters outside ASCII: Latin-1 gives its code, anything else is dropped.
    {"e acute", "\xc3\xa9", {233}},
    {"no-break space", "\xc2\xa0", {160}},
    {"y diaeresis, the last of Latin-1", "\xc3\xbf", {255}},
    {"U+0100, the first past it", "\xc4\x80", {}},
    {"euro sign", "\xe2\x82\xac", {}},
    {"emoji", "\xf0\x9f\x98\x80", {}},
    {"U+0171 (low byte 0x71)", "\xc5\xb1", {}},
    {"U+0120 (low byte 0x20)", "\xc4\xa0", {}},
    {"Alt+e acute", "\x1b\xc3\xa9", {}},
    {"lone continuation byte", "\x80q", {113}},
    {"lead byte then ASCII", "\xc3q", {113}},
    {"overlong encoding of q", "\xc1\xb1", {}},
    {"unfinished character at the end", "\xe2\x82", {}},
    // Keys in a row are each decoded whole.
    {"typed ahead", "a\x1b[Aq \x1bOP", {'a', 224, 72, 113, 32, 0, 59}},
};

TEST(DecodeKeyByte, GivesTheCodesOfWindowsConsole) {
  for (const KeyCase& c : kKeyCases) {
    EXPECT_EQ(Decode(c.bytes), c.codes) << c.name;
  }
}

TEST(DecodeKeyByte, WaitsForTheRestOfAKey) {
  // An unfinished key gives nothing until its last byte, however the bytes arrive.
  const std::string keys[] = {"\x1b[21;3~", "\x1bOP", "\x1b[[A", "\xc3\xa9", "\x1b[A"};
  for (const std::string& key : keys) {
    KeyDecoder decoder = NewKeyDecoder();
    Key got[kMaxKeysPerByte];
    for (size_t k = 0; k + 1 < key.size(); ++k) {
      EXPECT_EQ(DecodeKeyByte(&decoder, static_cast<unsigned char>(key[k]), got), 0)
          << "byte " << k << " of " << testing::PrintToString(key);
    }
    EXPECT_EQ(DecodeKeyByte(&decoder, static_cast<unsigned char>(key.back()), got), 1)
        << testing::PrintToString(key);
    EXPECT_EQ(decoder.heldLength, 0) << testing::PrintToString(key);
  }
}

TEST(DecodeKeyByte, NoByteOutsideASCIIGivesQuitOrFreeze) {
  // Every byte outside ASCII, alone or after Esc, followed by any byte: a 113 or a 32 comes out
  // only as the code of that following byte, typed as a key of its own.
  for (int first = 0x80; first <= 0xFF; ++first) {
    for (int second = 0; second <= 0xFF; ++second) {
      std::string bytes = {static_cast<char>(first), static_cast<char>(second)};
      for (const std::string& stream : {bytes, "\x1b" + bytes}) {
        for (int code : Decode(stream)) {
          EXPECT_TRUE((code != 113 && code != 32) || code == second)
              << testing::PrintToString(stream) << " gave " << code;
        }
      }
    }
  }
}

TEST(DecodeKeyByte, KeepsEachKeysCodesTogether) {
  // The queue drops whole keys, so it must know where each begins: an a grave (224 alone) and
  // the H after it are two keys, Home (224 and 71) is one.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::vector<int>> expected;
  } cases[] = {
      {"a grave, then H", "\xc3\xa0H", {{224}, {72}}},
      {"Home", "\x1b[H", {{224, 71}}},
      {"Esc, then Up", "\x1b\x1b[A", {{27}, {224, 72}}},
      {"a grave, then Ctrl+@", "\xc3\xa0" + std::string(1, '\0'), {{224}, {0, 3}}},
      {"Ctrl+@, then F1", std::string(1, '\0') + "\x1bOP", {{0, 3}, {0, 59}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeKeys(c.bytes), c.expected) << c.name;
  }
}

Key CharacterKey(int code) { return {1, {code, 0}}; }
Key ExtendedKey(int first, int second) { return {2, {first, second}}; }

// Every code the queue still gives, oldest first; empties it.
std::vector<int> TakeAll(KeyQueue* queue) {
  std::vector<int> got;
  for (int code = TakeKeyCode(queue); code != -1; code = TakeKeyCode(queue)) {
    got.push_back(code);
  }
  return got;
}

TEST(KeyQueue, GivesTheCodesInTheOrderTyped) {
  KeyQueue queue = NewKeyQueue();
  EXPECT_EQ(TakeKeyCode(&queue), -1);
  PushKey(&queue, CharacterKey('a'));
  PushKey(&queue, ExtendedKey(0, 113));
  PushKey(&queue, CharacterKey(' '));
  EXPECT_EQ(TakeAll(&queue), (std::vector<int>{'a', 0, 113, ' '}));
}

TEST(KeyQueue, AFloodKeepsTheLastKeysTypedAndTheQAfterIt) {
  // Far more keys than it holds, round the ring many times, then q: the q is among the codes
  // the queue gives, so it is taken within as many passes as the queue holds codes.
  KeyQueue queue = NewKeyQueue();
  for (int k = 0; k < 100 * kKeyQueueCodes + 1; ++k) {
    PushKey(&queue, CharacterKey(k % 2 == 0 ? 'a' : 'b'));
  }
  PushKey(&queue, CharacterKey(kQuitKey));
  std::vector<int> codes = TakeAll(&queue);
  ASSERT_EQ(codes.size(), static_cast<size_t>(kKeyQueueCodes));
  EXPECT_EQ(codes.back(), kQuitKey);
  EXPECT_EQ(codes[codes.size() - 2], 'a');
  EXPECT_EQ(codes[codes.size() - 3], 'b');
}

TEST(KeyQueue, DropsOnlyWholeKeys) {
  // Extended keys and characters mixed, overflowing at every offset: what comes out is always
  // whole keys, the newest ones, never a second code without its first.
  for (int shift = 0; shift < kKeyQueueCodes; ++shift) {
    KeyQueue queue = NewKeyQueue();
    for (int k = 0; k < shift; ++k) {
      PushKey(&queue, CharacterKey('x'));
    }
    for (int k = 0; k < 3 * kKeyQueueCodes; ++k) {
      PushKey(&queue, k % 3 == 2 ? CharacterKey(k % 100) : ExtendedKey(224, k % 100));
    }
    std::vector<int> codes = TakeAll(&queue);
    ASSERT_FALSE(codes.empty());
    // Read back from the newest end, where the key boundaries are known.
    size_t end = codes.size();
    for (int k = 3 * kKeyQueueCodes - 1; end > 0; --k) {
      if (k % 3 == 2) {
        ASSERT_EQ(codes[end - 1], k % 100) << "shift " << shift;
        end -= 1;
      } else {
        ASSERT_GE(end, 2u) << "half an extended key at the front, shift " << shift;
        ASSERT_EQ(codes[end - 2], 224) << "shift " << shift;
        ASSERT_EQ(codes[end - 1], k % 100) << "shift " << shift;
        end -= 2;
      }
    }
    EXPECT_GE(codes.size(), static_cast<size_t>(kKeyQueueCodes - 1)) << "shift " << shift;
  }
}

TEST(KeyQueue, AKeyHalfTakenKeepsItsSecondCode) {
  // Alt+F10 is 0 and 113: once the loop has taken the 0, the 113 still follows, however many
  // keys come meanwhile.
  KeyQueue queue = NewKeyQueue();
  PushKey(&queue, ExtendedKey(0, 113));
  EXPECT_EQ(TakeKeyCode(&queue), 0);
  for (int k = 0; k < 3 * kKeyQueueCodes; ++k) {
    PushKey(&queue, CharacterKey('a' + k % 26));
  }
  std::vector<int> codes = TakeAll(&queue);
  ASSERT_EQ(codes.size(), static_cast<size_t>(kKeyQueueCodes));
  EXPECT_EQ(codes[0], 113);
  EXPECT_EQ(codes.back(), 'a' + (3 * kKeyQueueCodes - 1) % 26);
  EXPECT_EQ(codes[1], 'a' + (3 * kKeyQueueCodes - kKeyQueueCodes + 1) % 26);
}

}  // namespace
}  // namespace rangemeter
