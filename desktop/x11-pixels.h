// How an X server's pixel values hold their color components, and how a component of a few bits
// becomes 0..255 and back: one conversion for the Linux binding and for the xpaint test tool, so
// that what the tests paint is what the program reads. Free of X headers.
#ifndef RANGEMETER_DESKTOP_X11_PIXELS_H_
#define RANGEMETER_DESKTOP_X11_PIXELS_H_

namespace rangemeter {

/// Where one component sits in a pixel value: its lowest bit and its number of bits.
struct ComponentField {
  int shift;
  int bits;
};

/// The field of a visual's component mask; 0 bits for a mask of 0.
inline ComponentField GetComponentField(unsigned long mask) {
  ComponentField field = {0, 0};
  if (mask == 0) {
    return field;
  }
  while (((mask >> field.shift) & 1) == 0) {
    ++field.shift;
  }
  while (field.shift + field.bits < 64 && ((mask >> (field.shift + field.bits)) & 1) != 0) {
    ++field.bits;
  }
  return field;
}

/// A component value of that many bits (1 to 16) as 0..255, rounded to the nearest: full scale
/// stays 255 and every level lands where its share of full scale says (five-bit 3 is 25).
inline unsigned WidenComponent(unsigned long value, int bits) {
  unsigned long full = (1ul << bits) - 1;
  return static_cast<unsigned>((value * 255 + full / 2) / full);
}

/// The nearest level of that many bits (1 to 16) to a component of 0..255; WidenComponent gives
/// back every level this gives.
inline unsigned long NarrowComponent(unsigned value, int bits) {
  unsigned long full = (1ul << bits) - 1;
  return (value * full + 127) / 255;
}

/// The component in that field of a pixel value as 0..255: the field's top 8 bits at most,
/// widened; 0 for a field of no bits.
inline unsigned GetComponent(unsigned long pixel, ComponentField field) {
  if (field.bits == 0) {
    return 0;
  }
  int kept = field.bits < 8 ? field.bits : 8;
  return WidenComponent((pixel >> (field.shift + field.bits - kept)) & ((1ul << kept) - 1), kept);
}

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_X11_PIXELS_H_
