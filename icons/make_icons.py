#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the program's icon, 32 x 32 in the 16 VGA colours, and writes it as
Dravelsund.png (window and desktop icon), Dravelsund.ico (Windows resource)
and Dravelsund.svg (scalable copy of the same drawing).
Run from this folder; the outputs are committed."""
import struct
import zlib

VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, NAVY, SILVER, RED, LIME, YELLOW, WHITE = 0, 4, 7, 9, 10, 11, 15
CLEAR = None
SIZE = 32

# (x, y, width, height, outline, fill): three relay blocks in the window's
# order (Re3 yellow, Re2 lime, Re1 red) on a navy board with silver pins.
RECTS = [
    (1, 23, 30, 6, NAVY, NAVY),
    (4, 29, 2, 2, SILVER, SILVER), (15, 29, 2, 2, SILVER, SILVER), (26, 29, 2, 2, SILVER, SILVER),
    (1, 3, 9, 19, BLACK, YELLOW),
    (11, 3, 10, 19, BLACK, LIME),
    (22, 3, 9, 19, BLACK, RED),
    (3, 5, 5, 3, WHITE, WHITE), (13, 5, 6, 3, WHITE, WHITE), (24, 5, 5, 3, WHITE, WHITE),
]


def pixels():
    img = [[CLEAR] * SIZE for _ in range(SIZE)]
    for x, y, w, h, outline, fill in RECTS:
        for j in range(y, y + h):
            for i in range(x, x + w):
                edge = i in (x, x + w - 1) or j in (y, y + h - 1)
                img[j][i] = outline if edge else fill
    return img


def write_png(img, path):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    # Index 16 is the transparent background.
    palette = b''.join(bytes(c) for c in VGA) + b'\0\0\0'
    alpha = b'\xff' * 16 + b'\0'
    raw = b''.join(b'\0' + bytes(16 if p is CLEAR else p for p in row) for row in img)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n')
        f.write(chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 3, 0, 0, 0)))
        f.write(chunk(b'PLTE', palette) + chunk(b'tRNS', alpha))
        f.write(chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def write_ico(img, path):
    xor = b''
    mask = b''
    for row in reversed(img):  # bottom-up
        colours = [0 if p is CLEAR else p for p in row]
        xor += bytes((colours[i] << 4) | colours[i + 1] for i in range(0, SIZE, 2))
        bits = ''.join('1' if p is CLEAR else '0' for p in row)
        mask += int(bits, 2).to_bytes(4, 'big')
    palette = b''.join(bytes((b, g, r, 0)) for r, g, b in VGA)
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    image = header + palette + xor + mask
    with open(path, 'wb') as f:
        f.write(struct.pack('<HHH', 0, 1, 1))
        f.write(struct.pack('<BBBBHHII', SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16))
        f.write(image)


def write_svg(path):
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">']
    for x, y, w, h, outline, fill in RECTS:
        o = '#%02x%02x%02x' % VGA[outline]
        parts.append(f'  <rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{o}"/>')
        if w > 2 and h > 2 and fill != outline:
            c = '#%02x%02x%02x' % VGA[fill]
            parts.append(f'  <rect x="{x + 1}" y="{y + 1}" width="{w - 2}" height="{h - 2}" fill="{c}"/>')
    parts.append('</svg>')
    with open(path, 'w') as f:
        f.write('\n'.join(parts) + '\n')


if __name__ == '__main__':
    img = pixels()
    write_png(img, 'Dravelsund.png')
    write_ico(img, 'Dravelsund.ico')
    write_svg('Dravelsund.svg')
