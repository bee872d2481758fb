// Decoding what a terminal sends into the key codes that Windows' console key reads give, so
// that both builds answer the same keys the same way. Platform-free: bytes in, codes out.
#ifndef RANGEMETER_DESKTOP_TERMINAL_KEYS_H_
#define RANGEMETER_DESKTOP_TERMINAL_KEYS_H_

#include "meter/constants.h"

namespace rangemeter {

/// Most key codes that one byte (or one flush) can give.
constexpr int kMaxCodesPerByte = 3;

/// What the decoder keeps between bytes: the start of a key that is still arriving.
struct KeyDecoder {
  unsigned char held[kMaxKeyBytes];  ///< The key's bytes so far.
  int heldLength;                    ///< How many; 0 when no key is under way.
  bool skipping;                     ///< Dropping the parameters of an overlong escape sequence.
};

/// An empty decoder.
KeyDecoder NewKeyDecoder();
/// Takes the next byte from the terminal and stores in codes[] the key codes it completes
/// (0..255 each); returns how many (0 to kMaxCodesPerByte). A character key gives one code, an
/// extended key two (0 or 224 first), a key that Windows' console would not report none. An
/// escape sequence is never split into loose characters, one that is not known is dropped whole,
/// one longer than kMaxKeyBytes is dropped with all its parameter bytes and the byte after them
/// read as a key of its own, and a character outside ASCII never gives the code of an ASCII
/// character.
int DecodeKeyByte(KeyDecoder* decoder, unsigned char byte, int codes[kMaxCodesPerByte]);
/// Ends the key under way when no more bytes came for it: a lone Esc is the Esc key, an
/// unfinished sequence is dropped. Stores its codes and returns how many.
int FlushKeyDecoder(KeyDecoder* decoder, int codes[kMaxCodesPerByte]);

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_TERMINAL_KEYS_H_
