#!/usr/bin/env python3
"""Draws the program's pictures as Windows bitmaps (BMP), with nothing but the standard library.

  key.bmp        48x48, 256 colours: a yellow key lying against a white card that carries a
                 four-coloured window emblem, on silver
  ok.bmp         36x18, 16 colours: a green check mark (dark-blue shadow edge), then its grey outline
  cancel.bmp     36x18, 16 colours: a red cross (dark-red body), then its grey outline
  logingate.bmp  32x32, 16 colours: the application icon, a small key on a card

The bottom-left pixel of each picture is its background, which the program draws transparent.
Run it from this folder after changing a drawing: python3 draw.py
"""
import struct

# The 16 colours of the classic desktop palette.
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, MAROON, GREEN, OLIVE, NAVY, PURPLE, TEAL, SILVER, GRAY, RED, LIME, YELLOW, BLUE, \
    FUCHSIA, AQUA, WHITE = range(16)
# Extra shades for the 256-colour key picture.
EXTRA = [(255, 230, 120), (200, 160, 0), (150, 110, 0), (230, 230, 230)]
GOLD_LIGHT, GOLD, GOLD_DARK, CARD_SHADE = range(16, 20)


def write_bmp(path, pixels, palette, bits):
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
    with open(path, "wb") as f:
        f.write(header + info + palette_bytes + rows)


def canvas(w, h, colour):
    return [[colour] * w for _ in range(h)]


def rect(p, x0, y0, x1, y1, colour):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            p[y][x] = colour


def disc(p, cx, cy, r, colour):
    for y in range(len(p)):
        for x in range(len(p[0])):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                p[y][x] = colour


def line(p, x0, y0, x1, y1, colour, width=1):
    steps = max(abs(x1 - x0), abs(y1 - y0), 1)
    for i in range(steps + 1):
        x = x0 + (x1 - x0) * i / steps
        y = y0 + (y1 - y0) * i / steps
        for dy in range(width):
            for dx in range(width):
                xi, yi = round(x) + dx - width // 2, round(y) + dy - width // 2
                if 0 <= yi < len(p) and 0 <= xi < len(p[0]):
                    p[yi][xi] = colour


def card(p, x0, y0, x1, y1):
    rect(p, x0 + 1, y0 + 1, x1 + 1, y1 + 1, GRAY)          # shadow
    rect(p, x0, y0, x1, y1, WHITE)
    for x in range(x0, x1 + 1):
        p[y1][x] = BLACK
    for y in range(y0, y1 + 1):
        p[y][x1] = BLACK
    # The window emblem: four panes, red, green, blue and yellow.
    w = (x1 - x0 - 5) // 2
    h = (y1 - y0 - 5) // 2
    ex, ey = x0 + 2, y0 + 2
    rect(p, ex, ey, ex + w - 1, ey + h - 1, RED)
    rect(p, ex + w + 1, ey, ex + 2 * w, ey + h - 1, GREEN)
    rect(p, ex, ey + h + 1, ex + w - 1, ey + 2 * h, BLUE)
    rect(p, ex + w + 1, ey + h + 1, ex + 2 * w, ey + 2 * h, YELLOW)


def key(p, cx, cy, r, length, light, body, dark):
    # Bow (a ring), shaft towards the lower right, two teeth.
    disc(p, cx, cy, r + 1, dark)
    disc(p, cx, cy, r, body)
    disc(p, cx - 1, cy - 1, max(r - 2, 1), light)
    disc(p, cx, cy, max(r // 3, 1), SILVER if len(p) == 48 else OLIVE)
    sx, sy = cx + r, cy + r
    ex, ey = sx + length, sy + length
    line(p, sx, sy, ex, ey, dark, 4)
    line(p, sx, sy, ex, ey, body, 2)
    for t in (length // 2, length - 1):
        tx, ty = sx + t, sy + t
        line(p, tx, ty, tx + 3, ty - 3, dark, 3)
        line(p, tx, ty, tx + 3, ty - 3, body, 1)


def key_picture():
    p = canvas(48, 48, SILVER)
    card(p, 20, 6, 43, 33)
    key(p, 12, 14, 7, 20, GOLD_LIGHT, YELLOW, GOLD_DARK)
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


def strip(draw_enabled, draw_disabled):
    p = canvas(36, 18, OLIVE)
    draw_enabled(p)
    draw_disabled(p)
    return p


def ok_strip():
    return strip(lambda p: check(p, 0, GREEN, NAVY),
                 lambda p: (check(p, 19, WHITE, None), check(p, 18, GRAY, None)))


def cancel_strip():
    return strip(lambda p: cross(p, 0, MAROON, RED),
                 lambda p: (cross(p, 19, WHITE, WHITE), cross(p, 18, GRAY, GRAY)))


def icon():
    p = canvas(32, 32, TEAL)
    card(p, 13, 4, 29, 22)
    key(p, 8, 9, 5, 13, YELLOW, YELLOW, OLIVE)
    return p


if __name__ == "__main__":
    write_bmp("key.bmp", key_picture(), VGA + EXTRA, 8)
    write_bmp("ok.bmp", ok_strip(), VGA, 4)
    write_bmp("cancel.bmp", cancel_strip(), VGA, 4)
    write_bmp("logingate.bmp", icon(), VGA, 4)
