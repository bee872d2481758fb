"""Pictures for the end-to-end tests, the figure scripts and ./run's virtual desktop: RGB images
to paint on a screen, binary PPM and PNG files written and read back, and the painted spots that
the tests of every platform read, each with its range.
"""

import struct
import zlib

WIDTH, HEIGHT = 1024, 768  # the screens of the Linux program's tests


class Image:
    """An RGB picture to paint on the screen, black unless painted."""

    def __init__(self, width, height, fill=(0, 0, 0)):
        self.width = width
        self.height = height
        self.pixels = bytearray(bytes(fill) * (width * height))

    def set(self, x, y, rgb):
        k = (y * self.width + x) * 3
        self.pixels[k:k + 3] = bytes(rgb)

    def rect(self, x, y, width, height, rgb):
        row = bytes(rgb) * width
        for yy in range(y, y + height):
            k = (yy * self.width + x) * 3
            self.pixels[k:k + width * 3] = row

    def ppm(self):
        return b"P6 %d %d 255\n" % (self.width, self.height) + bytes(self.pixels)


def ppm_pixels(path):
    """The width, the height and the RGB bytes of a binary PPM with 8-bit samples, as xpaint's and
    the Wayland sessions' grabs write it."""
    with open(path, "rb") as f:
        data = f.read()
    fields = data.split(maxsplit=4)
    assert fields[0] == b"P6" and fields[3] == b"255", "not an 8-bit binary PPM"
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[len(data) - width * height * 3:]


def read_ppm(path):
    """Rows of (r, g, b) of a binary PPM."""
    width, height, pixels = ppm_pixels(path)
    return [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]


def ppm_to_png(ppm, png):
    """Turns a binary PPM into an RGB PNG."""
    width, height, pixels = ppm_pixels(ppm)
    stride = width * 3
    write_png(png, width, height,
              b"".join(b"\0" + pixels[y * stride:(y + 1) * stride] for y in range(height)))


def write_png(path, width, height, raw):
    """Writes an 8-bit RGB PNG from raw rows, each a filter byte 0 and its pixels."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def read_png(path):
    """Reads back a PNG that write_png wrote: rows of (r, g, b)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    k, idat, width, height = 8, b"", 0, 0
    while k < len(data):
        length, kind = struct.unpack(">I4s", data[k:k + 8])
        body = data[k + 8:k + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
            assert body[8:10] == b"\x08\x02" and body[12] == 0, "not 8-bit RGB without interlace"
        elif kind == b"IDAT":
            idat += body
        k += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3 + 1
    rows = []
    for y in range(height):
        line = raw[y * stride:(y + 1) * stride]
        assert line[0] == 0, "filtered rows are not read"
        rows.append([tuple(line[1 + 3 * x:4 + 3 * x]) for x in range(width)])
    return rows


# Painted spots that the tests of every platform read, each with its range; spot_pixel() gives
# their pixels.
GREY = (128, 128, 128)
SPOTS = {
    "grey": 0,            # uniform grey
    "dark": 0,            # uniform dark grey
    "one-brighter": 72,   # grey 128 with one pixel of value 200
    "one-white": 255,     # black with one white pixel
    "far-corner": 255,    # black with a white last pixel, bottom right: the spot's far corner
    "rgb": 0,             # pure red, green and blue pixels only
    "gradient": 84,       # every pixel a different color, values 171 to 255
}


def spot_pixel(name, x, y):
    """The color at column x, row y of the named spot (0..63 from its top left)."""
    if name == "grey":
        return GREY
    if name == "dark":
        return (60, 60, 60)
    if name == "one-brighter":
        return (200, 50, 0) if (x, y) == (32, 32) else GREY
    if name == "one-white":
        return (255, 255, 255) if (x, y) == (32, 32) else (0, 0, 0)
    if name == "far-corner":
        return (255, 255, 255) if (x, y) == (63, 63) else (0, 0, 0)
    if name == "rgb":
        return ((255, 0, 0), (0, 255, 0), (0, 0, 255))[(x + 2 * y) % 3]
    return (4 * x, 4 * y, 255 - 2 * x)  # gradient


def paint_spot(image, name, centre):
    """Paints the named spot on image, centred where the pointer centres the spot at centre."""
    for y in range(64):
        for x in range(64):
            image.set(centre[0] - 32 + x, centre[1] - 32 + y, spot_pixel(name, x, y))


def spot_screen(name, centre, size=(WIDTH, HEIGHT)):
    """A black screen (of size, the Linux tests' displays unless given) with the named spot
    painted around centre: a spot taken a pixel off reads otherwise."""
    image = Image(size[0], size[1])
    paint_spot(image, name, centre)
    return image


def enlarged(name, width, height):
    """What the magnifier's top-left width x height pixels show of the named spot: each of its
    pixels five times over on both axes."""
    return [[spot_pixel(name, u // 5, v // 5) for u in range(width)] for v in range(height)]


def spot_image(centre, fill, spot_fill=None, pixels=(), size=(WIDTH, HEIGHT)):
    """A screen of one color (of size, the Linux tests' displays unless given) with the spot
    around centre filled and some of its pixels set, given by their column and row in the spot."""
    image = Image(size[0], size[1], fill)
    x0, y0 = centre[0] - 32, centre[1] - 32
    if spot_fill is not None:
        image.rect(x0, y0, 64, 64, spot_fill)
    for (j, i), rgb in pixels:
        image.set(x0 + j, y0 + i, rgb)
    return image
