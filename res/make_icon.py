#!/usr/bin/env python3
"""Draws the program icon: one 32 x 32 image at 24 bits per pixel, as an .ico.

A memory module seen from above: a green board with eight black chips and a
row of gold contacts, on a transparent background. Deterministic.
"""
import struct
import sys

SIZE = 32
BOARD = (0x2E, 0x8B, 0x57)
CHIP = (0x20, 0x20, 0x28)
GOLD = (0xE6, 0xB4, 0x22)
EDGE = (0x1B, 0x5E, 0x3A)


def pixel(x, y):
    """Colour of (x, y), y counting down from the top; None is transparent."""
    if not (2 <= x <= 29 and 8 <= y <= 23):
        return None
    if x in (2, 29) or y in (8, 23):
        return EDGE
    if y >= 20 and x % 2 == 1 and 4 <= x <= 27:
        return GOLD
    column = (x - 4) % 6
    if 10 <= y <= 17 and 4 <= x <= 27 and column < 4:
        return CHIP
    return BOARD


def main(path):
    colours, mask = bytearray(), bytearray()
    for y in reversed(range(SIZE)):  # bitmaps are stored bottom-up
        row_mask = 0
        for x in range(SIZE):
            colour = pixel(x, y)
            red, green, blue = colour or (0, 0, 0)
            colours += bytes((blue, green, red))
            if colour is None:
                row_mask |= 1 << (31 - x)
        mask += struct.pack(">I", row_mask)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 24, 0,
                         len(colours) + len(mask), 0, 0, 0, 0)
    image = header + colours + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 24, len(image), 6 + 16)
    with open(path, "wb") as out:
        out.write(directory + entry + image)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "Velkutra.ico")
