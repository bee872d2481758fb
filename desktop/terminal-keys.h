// Decoding what a terminal sends into the key codes that Windows' console key reads give, so
// that both builds answer the same keys the same way, and the queue that holds them until the
// loop takes them. Platform-free: bytes in, codes out.
#ifndef RANGEMETER_DESKTOP_TERMINAL_KEYS_H_
#define RANGEMETER_DESKTOP_TERMINAL_KEYS_H_

namespace rangemeter {

/// Longest start of a key the terminal decoder holds, more than any key's escape sequence (F12
/// with all four modifiers is 8 bytes); a longer sequence is dropped whole.
constexpr int kMaxKeyBytes = 16;
/// How long the rest of a key's bytes may take to follow its first: a terminal sends them in one
/// burst, so an Esc with nothing after it for this long is the Esc key.
constexpr int kKeyWaitMs = 50;
/// Key codes decoded from the terminal and held until the loop takes them, one per pass: a key
/// typed after a flood of them is taken within this many passes (8 s). The manual page says so
/// too, from KEY_QUEUE_CODES in CMakeLists.txt, which the build checks is this.
constexpr int kKeyQueueCodes = 16;
/// Most bytes taken from the terminal in one read: the size of Linux's terminal input buffer.
constexpr int kTerminalReadBytes = 4096;
/// Size of the blocks standard output is written in when it is a file or a pipe.
constexpr int kOutputBlockBytes = 4096;

/// One key's codes: one for a character key, two for an extended key (0 or 224 first).
struct Key {
  int count;
  int codes[2];
};

/// Most keys that one byte (or one flush) can complete: an Esc and the key its next byte begins.
constexpr int kMaxKeysPerByte = 2;

/// What the decoder keeps between bytes: the start of a key that is still arriving.
struct KeyDecoder {
  unsigned char held[kMaxKeyBytes];  ///< The key's bytes so far.
  int heldLength;                    ///< How many; 0 when no key is under way.
  bool skipping;                     ///< Dropping the parameters of an overlong escape sequence.
};

/// An empty decoder.
KeyDecoder NewKeyDecoder();
/// Takes the next byte from the terminal and stores in keys[] the keys it completes (codes
/// 0..255 each); returns how many (0 to kMaxKeysPerByte). A key that Windows' console would not
/// report gives none. An escape sequence is never split into loose characters, one that is not
/// known is dropped whole, one longer than kMaxKeyBytes is dropped with all its parameter bytes
/// and the byte after them read as a key of its own, and a character outside ASCII never gives
/// the code of an ASCII character.
int DecodeKeyByte(KeyDecoder* decoder, unsigned char byte, Key keys[kMaxKeysPerByte]);
/// Ends the key under way when no more bytes came for it: a lone Esc is the Esc key, an
/// unfinished sequence is dropped. Stores the key it ends, if any, and returns how many (0 or 1).
int FlushKeyDecoder(KeyDecoder* decoder, Key keys[kMaxKeysPerByte]);

/// Key codes decoded and not yet taken, oldest first, a ring of kKeyQueueCodes.
struct KeyQueue {
  int codes[kKeyQueueCodes];
  bool keyStart[kKeyQueueCodes];  ///< The code is a key's first (the other is its second).
  int start;                      ///< Where the oldest code is.
  int length;                     ///< How many codes are held.
};

/// An empty queue.
KeyQueue NewKeyQueue();
/// Adds a key's codes. When they do not fit, the oldest keys are dropped whole to make room, so
/// that the keys typed last are kept; a key whose first code was taken keeps its second.
void PushKey(KeyQueue* queue, const Key& key);
/// Takes the oldest code; -1 when the queue is empty.
int TakeKeyCode(KeyQueue* queue);

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_TERMINAL_KEYS_H_
