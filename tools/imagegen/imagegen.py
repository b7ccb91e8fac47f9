#!/usr/bin/env python3
"""Draws the block icons and the low-power picture (the hue strip is computed by ui_images.cpp) into ui/ui_images_data.inc.

Icons are 50 x 50 alpha masks (one hexadecimal digit per pixel, 16 levels); the low-power picture is a
colour picture (one palette letter per pixel). Run after changing a pictogram; the output is
checked in.
"""
import colorsys
import math
import os

S = 50
SS = 4  # supersampling per axis


def seg_dist(px, py, x0, y0, x1, y1):
    dx, dy = x1 - x0, y1 - y0
    t = 0.0 if dx == dy == 0 else max(0.0, min(1.0, ((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (x0 + t * dx), py - (y0 + t * dy))


def shape_hit(shape, x, y):
    kind = shape[0]
    if kind == 'line':  # ('line', w, x0, y0, x1, y1, ...)
        w, pts = shape[1], shape[2:]
        return any(seg_dist(x, y, pts[i], pts[i + 1], pts[i + 2], pts[i + 3]) <= w / 2
                   for i in range(0, len(pts) - 2, 2))
    if kind == 'ring':  # ('ring', cx, cy, r, w)
        _, cx, cy, r, w = shape
        return abs(math.hypot(x - cx, y - cy) - r) <= w / 2
    if kind == 'arc':  # ('arc', cx, cy, r, w, half): the part of a ring right of its centre within +-half degrees
        _, cx, cy, r, w, half = shape
        return (abs(math.hypot(x - cx, y - cy) - r) <= w / 2 and x >= cx and
                abs(math.degrees(math.atan2(y - cy, x - cx))) <= half)
    if kind == 'disc':
        _, cx, cy, r = shape
        return math.hypot(x - cx, y - cy) <= r
    if kind == 'rect':  # ('rect', x0, y0, x1, y1, w) outline
        _, x0, y0, x1, y1, w = shape
        inside = x0 - w / 2 <= x <= x1 + w / 2 and y0 - w / 2 <= y <= y1 + w / 2
        inner = x0 + w / 2 < x < x1 - w / 2 and y0 + w / 2 < y < y1 - w / 2
        return inside and not inner
    if kind == 'box':
        _, x0, y0, x1, y1 = shape
        return x0 <= x <= x1 and y0 <= y <= y1
    if kind == 'wave':  # ('wave', w, x0, x1, yc, amp, periods, decay)
        _, w, x0, x1, yc, amp, periods, decay = shape
        if not x0 <= x <= x1:
            return False
        t = (x - x0) / (x1 - x0)
        a = amp * (1 - decay * t)
        return abs(y - (yc - a * math.sin(2 * math.pi * periods * t))) <= w / 2 + abs(a * 2 * math.pi * periods / (x1 - x0)) * w / 4
    raise ValueError(kind)


ICONS = {
    'amp': [('rect', 8, 12, 42, 40, 3), ('disc', 16, 20, 3), ('disc', 25, 20, 3), ('disc', 34, 20, 3),
            ('line', 2, 12, 30, 38, 30), ('line', 2, 12, 34, 38, 34)],
    'chorus': [('wave', 3, 6, 44, 18, 6, 2, 0), ('wave', 3, 6, 44, 32, 6, 2.5, 0)],
    'comp': [('line', 3, 8, 40, 24, 24, 42, 16), ('line', 2, 8, 10, 42, 10), ('line', 2, 8, 10, 8, 40)],
    'delay': [('box', 8, 14, 12, 40), ('box', 19, 20, 23, 40), ('box', 30, 26, 34, 40), ('box', 41, 32, 44, 40)],
    'drive': [('line', 3, 6, 36, 14, 36, 18, 14, 32, 14, 36, 36, 44, 36)],
    'empty': [('rect', 10, 10, 40, 40, 2)],
    'eq': [('line', 3, 12, 8, 12, 42), ('line', 3, 25, 8, 25, 42), ('line', 3, 38, 8, 38, 42),
           ('box', 8, 14, 16, 19), ('box', 21, 28, 29, 33), ('box', 34, 18, 42, 23)],
    'expr': [('line', 4, 8, 38, 42, 22), ('line', 3, 10, 42, 40, 42), ('disc', 14, 36, 3)],
    'filter': [('line', 3, 6, 18, 26, 18, 42, 40)],
    'flanger': [('wave', 3, 6, 44, 25, 12, 1.5, 0.6), ('line', 2, 6, 25, 44, 25)],
    'fxloop': [('ring', 25, 25, 14, 3), ('line', 3, 36, 16, 42, 12), ('line', 3, 36, 16, 42, 20)],
    'gate': [('line', 3, 6, 36, 16, 36, 16, 14, 34, 14, 34, 36, 44, 36)],
    'ir': [('line', 3, 8, 8, 8, 42, 42, 42), ('line', 2, 12, 12, 12, 42), ('line', 2, 18, 24, 18, 42),
           ('line', 2, 24, 32, 24, 42), ('line', 2, 30, 36, 30, 42), ('line', 2, 36, 39, 36, 42)],
    'magicmatch': [('ring', 20, 22, 11, 3), ('line', 4, 28, 30, 40, 42), ('disc', 20, 22, 3)],
    'master': [('box', 10, 26, 16, 42), ('box', 22, 16, 28, 42), ('box', 34, 8, 40, 42)],
    'misc': [('disc', 13, 25, 4), ('disc', 25, 25, 4), ('disc', 37, 25, 4)],
    'mod': [('wave', 4, 6, 44, 25, 12, 1, 0)],
    'nam': [('ring', 25, 25, 16, 3), ('disc', 18, 20, 3), ('disc', 32, 20, 3), ('disc', 25, 32, 3),
            ('line', 2, 18, 20, 32, 20, 25, 32, 18, 20)],
    'pareq': [('wave', 3, 6, 44, 28, 12, 0.5, 0), ('line', 2, 6, 28, 44, 28)],
    'phaser': [('ring', 17, 25, 9, 3), ('ring', 33, 25, 9, 3)],
    'pitch': [('line', 4, 25, 42, 25, 10), ('line', 4, 14, 20, 25, 9, 36, 20)],
    'reverb': [('box', 7, 7, 10, 43), ('arc', 10, 25, 10, 3, 50), ('arc', 10, 25, 20, 3, 45), ('arc', 10, 25, 30, 3, 38)],
    'ringmod': [('ring', 25, 25, 14, 3), ('line', 3, 15, 15, 35, 35), ('line', 3, 35, 15, 15, 35)],
    'rotary': [('ring', 25, 25, 15, 3), ('line', 4, 25, 25, 25, 10), ('disc', 25, 25, 4)],
    'synth': [('rect', 6, 12, 44, 40, 3), ('line', 2, 15, 12, 15, 40), ('line', 2, 25, 12, 25, 40),
              ('line', 2, 35, 12, 35, 40), ('box', 12, 12, 18, 28), ('box', 22, 12, 28, 28), ('box', 32, 12, 38, 28)],
    'tremolo': [('wave', 3, 6, 44, 25, 14, 3, 0.8)],
    'vibe': [('wave', 3, 6, 44, 25, 10, 2, 0), ('ring', 25, 25, 20, 2)],
}


def icon_alpha(shapes):
    out = []
    for y in range(S):
        for x in range(S):
            hits = 0
            for sy in range(SS):
                for sx in range(SS):
                    px, py = x + (sx + 0.5) / SS, y + (sy + 0.5) / SS
                    if any(shape_hit(s, px, py) for s in shapes):
                        hits += 1
            out.append(round(hits * 15 / (SS * SS)))
    return ''.join('%x' % v for v in out)


def low_power():
    w, h = 88, 84
    pixels = []
    for y in range(h):
        for x in range(w):
            c = (0, 0, 0)
            # A warning triangle with a plug-like bolt.
            tri = y >= 8 and y <= 76 and abs(x - 44) <= (y - 8) * 0.62
            inner = y >= 20 and y <= 70 and abs(x - 44) <= (y - 20) * 0.62 - 3
            if tri and not inner:
                c = (0, 0x88, 0xFF)  # blue, green, red: orange
            if 34 <= y <= 56 and 41 <= x <= 47:
                c = (255, 255, 255)
            if 61 <= y <= 66 and 41 <= x <= 47:
                c = (255, 255, 255)
            pixels.append(c + (255,))
    return w, h, pixels


def palette_image(name, w, h, pixels, out):
    palette = sorted(set(pixels))
    letters = [chr(c) for c in list(range(ord('0'), ord('9') + 1)) + list(range(ord('A'), ord('Z') + 1)) +
               list(range(ord('a'), ord('z') + 1))]
    assert len(palette) <= len(letters), name
    out.append('static const uint8_t %s_palette[] = {%s};' % (
        name, ','.join('%d,%d,%d,%d' % p for p in palette)))
    index = {p: letters[i] for i, p in enumerate(palette)}
    text = ''.join(index[p] for p in pixels)
    out.append('static const char %s_pixels[] =' % name)
    for i in range(0, len(text), 100):
        out.append('    "%s"' % text[i:i + 100])
    out.append('    ;')


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = ['// Generated by tools/imagegen/imagegen.py; do not edit.', '// Icon alpha masks, 50 x 50, one hexadecimal digit per pixel.']
    for name, shapes in ICONS.items():
        a = icon_alpha(shapes)
        out.append('static const char icon_%s[] =' % name)
        for i in range(0, len(a), 100):
            out.append('    "%s"' % a[i:i + 100])
        out.append('    ;')
    w, h, px = low_power()
    palette_image('lolo', w, h, px, out)
    with open(os.path.join(root, 'ui', 'ui_images_data.inc'), 'w') as f:
        f.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
