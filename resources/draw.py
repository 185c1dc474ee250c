#!/usr/bin/env python3
"""Draws the program's pictures as Windows bitmaps (BMP), with nothing but the standard library.

  key.bmp              48x48, 256 colours: a yellow key lying against a white card that carries
                       a four-coloured window emblem, on silver
  ok.bmp               36x18, 16 colours: a green check mark (dark-blue shadow edge), then its
                       grey outline
  cancel.bmp           36x18, 16 colours: a red cross (dark-red body), then its grey outline
  logingate.bmp        32x32, 16 colours: the application icon, a small key on a card
  logingate-48.bmp     48x48, 16 colours: the application icon at the size of the key picture

Each picture is drawn a second time at twice its size for screens at 200%, into NAME@2x.bmp
(key@2x.bmp 96x96, ok@2x.bmp 72x36, ..., logingate-48@2x.bmp 96x96): the same shapes, colours
and background, drawn on the finer grid rather than enlarged pixel by pixel.

The bottom-left pixel of each picture is its background, which the program draws transparent.
Run it after changing a drawing: python3 draw.py (python3 draw.py --check tells whether the
bitmaps beside it are what it draws).
"""
import math
import os
import struct
import sys

# The 16 colours of the classic desktop palette.
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, MAROON, GREEN, OLIVE, NAVY, PURPLE, TEAL, SILVER, GRAY, RED, LIME, YELLOW, BLUE, \
    FUCHSIA, AQUA, WHITE = range(16)
# Extra shades for the 256-colour key picture.
EXTRA = [(255, 230, 120), (200, 160, 0), (150, 110, 0), (230, 230, 230)]
GOLD_LIGHT, GOLD, GOLD_DARK, CARD_SHADE = range(16, 20)


def bmp(pixels, palette, bits):
    height, width = len(pixels), len(pixels[0])
    colours = 1 << bits
    pal = list(palette) + [(0, 0, 0)] * (colours - len(palette))
    row_bytes = (width * bits + 31) // 32 * 4
    rows = b""
    for y in range(height - 1, -1, -1):          # bottom-up
        row = pixels[y]
        if bits == 8:
            data = bytes(row)
        else:
            data = bytes((row[x] << 4) | (row[x + 1] if x + 1 < width else 0)
                         for x in range(0, width, 2))
        rows += data + b"\0" * (row_bytes - len(data))
    palette_bytes = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in pal)
    offset = 14 + 40 + len(palette_bytes)
    header = struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(rows), 3780, 3780,
                       colours, 0)
    return header + info + palette_bytes + rows


class Canvas:
    """A w x h picture drawn `scale` times as large. The drawing functions take the coordinates
    of the picture at its own size; each output pixel takes the colour of the shape under its
    centre, so a larger scale draws the same shapes more finely."""

    def __init__(self, w, h, colour, scale):
        self.scale = scale
        self.pixels = [[colour] * (w * scale) for _ in range(h * scale)]

    def fill(self, x0, y0, x1, y1, colour):
        """The output pixels from (x0, y0) to (x1, y1), clipped to the picture."""
        for y in range(max(y0, 0), min(y1, len(self.pixels) - 1) + 1):
            row = self.pixels[y]
            for x in range(max(x0, 0), min(x1, len(row) - 1) + 1):
                row[x] = colour


def rect(p, x0, y0, x1, y1, colour):
    s = p.scale
    p.fill(x0 * s, y0 * s, (x1 + 1) * s - 1, (y1 + 1) * s - 1, colour)


def dot(p, x, y, colour):
    rect(p, x, y, x, y, colour)


def disc(p, cx, cy, r, colour):
    # The pixels whose centres lie within r of the centre of pixel (cx, cy).
    s = p.scale
    for y, row in enumerate(p.pixels):
        v = (y + 0.5) / s - 0.5
        for x in range(len(row)):
            u = (x + 0.5) / s - 0.5
            if (u - cx) ** 2 + (v - cy) ** 2 <= r * r:
                row[x] = colour


def line(p, x0, y0, x1, y1, colour, width=1):
    # A square pen `width` pixels wide moved along the line, colouring the pixels whose centres
    # it covers; an even pen lies left of and above its point.
    s = p.scale
    steps = max(abs(x1 - x0), abs(y1 - y0), 1) * s
    edge = (0.5 if width % 2 else 0) - width / 2
    for i in range(steps + 1):
        x = x0 + (x1 - x0) * i / steps
        y = y0 + (y1 - y0) * i / steps
        left = math.ceil(s * (x + edge) - 0.5)
        top = math.ceil(s * (y + edge) - 0.5)
        p.fill(left, top, left + width * s - 1, top + width * s - 1, colour)


def card(p, x0, y0, x1, y1):
    rect(p, x0 + 1, y0 + 1, x1 + 1, y1 + 1, GRAY)          # shadow
    rect(p, x0, y0, x1, y1, WHITE)
    for x in range(x0, x1 + 1):
        dot(p, x, y1, BLACK)
    for y in range(y0, y1 + 1):
        dot(p, x1, y, BLACK)
    # The window emblem: four panes, red, green, blue and yellow.
    w = (x1 - x0 - 5) // 2
    h = (y1 - y0 - 5) // 2
    ex, ey = x0 + 2, y0 + 2
    rect(p, ex, ey, ex + w - 1, ey + h - 1, RED)
    rect(p, ex + w + 1, ey, ex + 2 * w, ey + h - 1, GREEN)
    rect(p, ex, ey + h + 1, ex + w - 1, ey + 2 * h, BLUE)
    rect(p, ex + w + 1, ey + h + 1, ex + 2 * w, ey + 2 * h, YELLOW)


def key(p, cx, cy, r, length, light, body, dark, hole):
    # Bow (a ring), shaft towards the lower right, two teeth.
    disc(p, cx, cy, r + 1, dark)
    disc(p, cx, cy, r, body)
    disc(p, cx - 1, cy - 1, max(r - 2, 1), light)
    disc(p, cx, cy, max(r // 3, 1), hole)
    sx, sy = cx + r, cy + r
    ex, ey = sx + length, sy + length
    line(p, sx, sy, ex, ey, dark, 4)
    line(p, sx, sy, ex, ey, body, 2)
    for t in (length // 2, length - 1):
        tx, ty = sx + t, sy + t
        line(p, tx, ty, tx + 3, ty - 3, dark, 3)
        line(p, tx, ty, tx + 3, ty - 3, body, 1)


def key_picture(scale):
    p = Canvas(48, 48, SILVER, scale)
    card(p, 20, 6, 43, 33)
    key(p, 12, 14, 7, 20, GOLD_LIGHT, YELLOW, GOLD_DARK, SILVER)
    return p


def check(p, ox, colour, shadow):
    pts = [(3, 9), (7, 13), (14, 4)]
    if shadow is not None:
        for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
            line(p, ox + x0 + 1, y0 + 1, ox + x1 + 1, y1 + 1, shadow, 3)
    for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
        line(p, ox + x0, y0, ox + x1, y1, colour, 3)


def cross(p, ox, body, edge):
    for (x0, y0, x1, y1) in ((4, 4, 13, 13), (13, 4, 4, 13)):
        line(p, ox + x0, y0, ox + x1, y1, edge, 4)
    for (x0, y0, x1, y1) in ((4, 4, 13, 13), (13, 4, 4, 13)):
        line(p, ox + x0, y0, ox + x1, y1, body, 2)


def strip(scale, draw_enabled, draw_disabled):
    p = Canvas(36, 18, OLIVE, scale)
    draw_enabled(p)
    draw_disabled(p)
    return p


def ok_strip(scale):
    return strip(scale, lambda p: check(p, 0, GREEN, NAVY),
                 lambda p: (check(p, 19, WHITE, None), check(p, 18, GRAY, None)))


def cancel_strip(scale):
    return strip(scale, lambda p: cross(p, 0, MAROON, RED),
                 lambda p: (cross(p, 19, WHITE, WHITE), cross(p, 18, GRAY, GRAY)))


def icon(scale):
    p = Canvas(32, 32, TEAL, scale)
    card(p, 13, 4, 29, 22)
    key(p, 8, 9, 5, 13, YELLOW, YELLOW, OLIVE, OLIVE)
    return p


def icon_48(scale):
    # The key picture's arrangement in the icon's colours.
    p = Canvas(48, 48, TEAL, scale)
    card(p, 20, 6, 43, 33)
    key(p, 12, 14, 7, 20, YELLOW, YELLOW, OLIVE, OLIVE)
    return p


PICTURES = [
    ("key", key_picture, VGA + EXTRA, 8),
    ("ok", ok_strip, VGA, 4),
    ("cancel", cancel_strip, VGA, 4),
    ("logingate", icon, VGA, 4),
    ("logingate-48", icon_48, VGA, 4),
]

def drawings():
    for name, draw, palette, bits in PICTURES:
        yield name + ".bmp", bmp(draw(1).pixels, palette, bits)
        yield name + "@2x.bmp", bmp(draw(2).pixels, palette, bits)


def drawn_as_they_are(folder):
    """Whether the bitmaps in the folder are exactly those this script draws."""
    drawn = dict(drawings())
    present = {f for f in os.listdir(folder) if f.endswith(".bmp")}
    wrong = sorted(present - set(drawn)) + sorted(set(drawn) - present)
    for name in sorted(present & set(drawn)):
        with open(os.path.join(folder, name), "rb") as f:
            if f.read() != drawn[name]:
                wrong.append(name)
    for name in wrong:
        print("draw.py: %s is not what draw.py draws (run python3 draw.py)" % name)
    return not wrong


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.argv[1:] == ["--check"]:
        sys.exit(0 if drawn_as_they_are(here) else 1)
    for name, data in drawings():
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)
