#!/usr/bin/env python3
"""Writes the program's pixel-art icons as SVG files into assets/svg/.

The drawings are kept here as character grids (one character per pixel, see PALETTE) so
that they stay editable; the SVG files are committed and the build renders them into the
WebP, PNG and ICO assets. Run it after changing a drawing: python3 assets/pixelart.py
"""

import math
import os

PALETTE = {
    "k": "#000000", "w": "#ffffff", "g": "#c3c3c3", "d": "#7e7e7e", "l": "#dfdfdf",
    "n": "#02007f", "b": "#004aad", "s": "#3c8cff", "c": "#008582", "y": "#ffff00",
    "o": "#ffbb00", "r": "#ff0000", "m": "#800000", "G": "#00a040", "h": "#00ff00",
    "B": "#8b5a2b", "u": "#d9a066",
}


def from_rows(rows):
    width = max(len(r) for r in rows)
    return [list(r.ljust(width, ".")) for r in rows]


def blank(w, h):
    return [["."] * w for _ in range(h)]


def disc(grid, cx, cy, r, ch):
    for y in range(len(grid)):
        for x in range(len(grid[0])):
            if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                grid[y][x] = ch


def ring(grid, cx, cy, r, ch):
    for y in range(len(grid)):
        for x in range(len(grid[0])):
            d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
            if r - 1 < d <= r:
                grid[y][x] = ch


def stamp(grid, rows, ox, oy, transparent="."):
    for y, row in enumerate(rows):
        for x, ch in enumerate(row):
            if ch != transparent:
                grid[oy + y][ox + x] = ch


def to_svg(grid):
    h = len(grid)
    w = len(grid[0])
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
        f'viewBox="0 0 {w} {h}" shape-rendering="crispEdges">'
    ]
    for y, row in enumerate(grid):
        x = 0
        while x < w:
            ch = row[x]
            if ch == ".":
                x += 1
                continue
            run = 1
            while x + run < w and row[x + run] == ch:
                run += 1
            parts.append(f'<rect x="{x}" y="{y}" width="{run}" height="1" fill="{PALETTE[ch]}"/>')
            x += run
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


ICONS = {}

ICONS["keys"] = from_rows([
    "................",
    "................",
    "...kkkk.........",
    "..kyyyyk........",
    ".kyk..kyk.......",
    ".kyk..kyk.......",
    ".kyk..kyk.......",
    "..kyyyyyk.......",
    "...kkkkyykkkkk..",
    ".......kyyyyyyk.",
    "........kkykyk..",
    "..........k.k...",
    "................",
    "................",
    "................",
    "................",
])
# A second key, grey, hanging below the first.
stamp(ICONS["keys"], [
    "..kkk.........",
    ".kgggk........",
    ".kg.gkkkkkkk..",
    ".kgggggggggk..",
    "..kkk.kkgkgk..",
    ".......k.k....",
], 2, 9)

gear = blank(16, 16)
disc(gear, 8, 8, 6.6, "k")
for angle in range(0, 360, 45):
    a = math.radians(angle)
    cx, cy = 8 + 6.2 * math.cos(a), 8 + 6.2 * math.sin(a)
    disc(gear, cx, cy, 1.6, "k")
disc(gear, 8, 8, 5.4, "d")
for angle in range(0, 360, 45):
    a = math.radians(angle)
    disc(gear, 8 + 6.0 * math.cos(a), 8 + 6.0 * math.sin(a), 0.9, "d")
disc(gear, 8, 8, 4.2, "g")
disc(gear, 8, 8, 2.2, "k")
disc(gear, 8, 8, 1.3, "w")
ICONS["settings"] = gear

ICONS["add"] = from_rows([
    "................",
    "................",
    "................",
    "......kkkk......",
    "......khhk......",
    "......khhk......",
    "...kkkkhhkkkk...",
    "...khhhhhhhhk...",
    "...khhhhhhhhk...",
    "...kkkkhhkkkk...",
    "......khhk......",
    "......khhk......",
    "......kkkk......",
    "................",
    "................",
    "................",
])

ICONS["close"] = from_rows([
    "................",
    "................",
    "................",
    "................",
    "....kk....kk....",
    ".....kk..kk.....",
    "......kkkk......",
    ".......kk.......",
    "......kkkk......",
    ".....kk..kk.....",
    "....kk....kk....",
    "................",
    "................",
    "................",
    "................",
    "................",
])

ICONS["refresh"] = from_rows([
    "................",
    "................",
    ".....kkkkkk.k...",
    "....kGGGGGGkGk..",
    "...kGkkkkkkGGk..",
    "..kGk.....kGGk..",
    "..kGk....kGGGk..",
    "..kGk....kkkkk..",
    "..kkkkk....kGk..",
    "..kGGGk....kGk..",
    "..kGGk.....kGk..",
    "..kGGkkkkkkGk...",
    "..kGkGGGGGGk....",
    "...k.kkkkkk.....",
    "................",
    "................",
])


def globe(ocean, land, outline):
    g = blank(16, 16)
    disc(g, 8, 8, 7, outline)
    disc(g, 8, 8, 6, ocean)
    stamp(g, [
        "...LLL.....",
        "..LLLLL..L.",
        ".LLLLLL.LLL",
        "..LLLL..LLL",
        "...LL...LL.",
        "....L....L.",
        "....LL.....",
        ".....LL..L.",
        ".....L..LL.",
    ], 3, 3)
    for row in g:
        for i, ch in enumerate(row):
            if ch == "L":
                row[i] = land
    # keep the land inside the outline
    for y in range(16):
        for x in range(16):
            if math.hypot(x + 0.5 - 8, y + 0.5 - 8) > 6 and g[y][x] == land:
                g[y][x] = outline
    return g


ICONS["world"] = globe("s", "G", "k")
ICONS["world_disabled"] = globe("g", "d", "d")

ICONS["speed"] = from_rows([
    "................",
    "........kkkk....",
    ".......kyyyk....",
    "......kyyyk.....",
    ".....kyyyk......",
    "....kyyyk.......",
    "...kyyyykkkk....",
    "..kyyyyyyyyk....",
    "..kkkkyyyyk.....",
    ".....kyyyk......",
    "....kyyyk.......",
    "...kyyk.........",
    "...kyk..........",
    "..kyk...........",
    "..kk............",
    "................",
])

ICONS["radio_button"] = from_rows([
    "....dddd....",
    "..ddkkkkdd..",
    ".dkkwwwwkkw.",
    ".dkwwwwwwgw.",
    "dkwwwwwwwwgw",
    "dkwwwwwwwwgw",
    "dkwwwwwwwwgw",
    "dkwwwwwwwwgw",
    ".dkwwwwwwgw.",
    ".dggwwwwggw.",
    "..wwggggww..",
    "....wwww....",
])
active = [row[:] for row in ICONS["radio_button"]]
stamp(active, [".kk.", "kkkk", "kkkk", ".kk."], 4, 4)
ICONS["radio_button_active"] = active

question = blank(16, 16)
disc(question, 8, 7.5, 7, "k")
disc(question, 8, 7.5, 6, "w")
stamp(question, ["k", "kk", "kkk"], 4, 13)
stamp(question, ["w", "ww"], 5, 12)
stamp(question, [
    ".bbbb.",
    "bb..bb",
    "....bb",
    "...bb.",
    "..bb..",
    "..bb..",
    "......",
    "..bb..",
], 5, 3)
ICONS["question"] = question

ICONS["alert"] = from_rows([
    "................",
    ".......kk.......",
    "......kyyk......",
    "......kyyk......",
    ".....kyyyyk.....",
    ".....kykkyk.....",
    "....kyykkyyk....",
    "....kyykkyyk....",
    "...kyyykkyyyk...",
    "...kyyykkyyyk...",
    "..kyyyyyyyyyyk..",
    "..kyyyykkyyyyk..",
    ".kyyyyykkyyyyyk.",
    ".kyyyyyyyyyyyyk.",
    ".kkkkkkkkkkkkkk.",
    "................",
])

error = blank(16, 16)
disc(error, 8, 8, 7.2, "k")
disc(error, 8, 8, 6.2, "r")
stamp(error, [
    "ww....ww",
    "www..www",
    ".wwwwww.",
    "..wwww..",
    "..wwww..",
    ".wwwwww.",
    "www..www",
    "ww....ww",
], 4, 4)
ICONS["error"] = error

ICONS["fdd"] = from_rows([
    "................",
    ".kkkkkkkkkkkkk..",
    ".knnkggggggknnk.",
    ".knnkggkkggknnk.",
    ".knnkggkkggknnk.",
    ".knnkggggggknnk.",
    ".knnkkkkkkkknnk.",
    ".knnnnnnnnnnnnk.",
    ".knnwwwwwwwwnnk.",
    ".knnwkkkkkkwnnk.",
    ".knnwwwwwwwwnnk.",
    ".knnwkkkkkkwnnk.",
    ".knnwwwwwwwwnnk.",
    ".knnwwwwwwwwnnk.",
    ".kkkkkkkkkkkkkk.",
    "................",
])

ICONS["cyber_korva"] = from_rows([
    "................",
    "..kkkkkkkkkkkk..",
    ".knnnnnnnnnnnnk.",
    ".knnnnnyynnnnnk.",
    ".knnnnyyyynnnnk.",
    ".knnnnyyyynnnnk.",
    ".knnnnnyynnnnnk.",
    ".knnnnnyynnnnnk.",
    "..knnnyyyynnnk..",
    "..knnnnnnnnnnk..",
    "...knnnnnnnnk...",
    "...knnnnnnnnk...",
    "....knnnnnnk....",
    ".....knnnnk.....",
    "......kkkk......",
    "................",
])
# a cyan edge light on the shield's upper left
for y, x in [(2, 2), (2, 3), (2, 4), (3, 2), (4, 2), (5, 2)]:
    ICONS["cyber_korva"][y][x] = "s"

ICONS["win"] = from_rows([
    "................",
    ".kkkkkkkkkkkkkk.",
    ".knnnnnnnnnwkwk.",
    ".knnnnnnnnnkkkk.",
    ".kwwwwwwwwwwwwk.",
    ".kwggggggggggwk.",
    ".kwgwwwwwwwwgwk.",
    ".kwgwbbbbbbwgwk.",
    ".kwgwbbbbbbwgwk.",
    ".kwgwbbbbbbwgwk.",
    ".kwgwwwwwwwwgwk.",
    ".kwggggggggggwk.",
    ".kwwwwwwwwwwwwk.",
    ".kkkkkkkkkkkkkk.",
    "................",
    "................",
])

ICONS["incognito"] = from_rows([
    "................",
    "................",
    ".....kkkkkk.....",
    "....kkkkkkkk....",
    "....kkkkkkkk....",
    "....kkkkkkkk....",
    "..kkkkkkkkkkkk..",
    ".kkkkkkkkkkkkkk.",
    "................",
    "...kkkk..kkkk...",
    "..kwwwwkkwwwwk..",
    "kkkwwwwk.kwwwkkk",
    "..kwwwwk..kwwk..",
    "...kkkk...kkk...",
    "................",
    "................",
])
ICONS["incognito"][11] = list("kkkwwwwkkwwwwkkk")
ICONS["incognito"][12] = list("..kwwwwk.kwwwk..")
ICONS["incognito"][13] = list("...kkkk...kkk...")

ICONS["tg"] = from_rows([
    "................",
    "..............k.",
    "............kkwk",
    "..........kkwwwk",
    "........kkwwwwk.",
    "......kkwwwwwwk.",
    "....kkwwwwwwwk..",
    "..kkwwwwwwwwwk..",
    ".kwwwwwwwwgwk...",
    "..kkkwwwwggwk...",
    ".....kwggwwk....",
    ".....kgwkkwk....",
    ".....kgk..kk....",
    "......k.........",
    "................",
    "................",
])

ICONS["home"] = from_rows([
    "................",
    ".......kk.......",
    "......krrk.kk...",
    ".....krrrrkdk...",
    "....krrrrrrkk...",
    "...krrrrrrrrk...",
    "..krrrrrrrrrrk..",
    ".kkkkkkkkkkkkkk.",
    "..kwwwwwwwwwwk..",
    "..kwkkkwwkkkwk..",
    "..kwksskwkBkwk..",
    "..kwkkkkwkBkwk..",
    "..kwwwwwwkBkwk..",
    "..kwwwwwwkBkwk..",
    "..kkkkkkkkkkkk..",
    "................",
])

ICONS["messages"] = from_rows([
    "................",
    ".kkkkkkkkkk.....",
    ".kwwwwwwwwk.....",
    ".kwkkkkkkwk.....",
    ".kwwwwwwwwk.....",
    ".kwkkkkwwkkkkkk.",
    ".kwwwwwwkyyyyyyk",
    ".kkkwkkkkykkkkyk",
    "...kk...kyyyyyyk",
    "...k....kykkkyyk",
    "........kyyyyyyk",
    "........kkkkykkk",
    "............kk..",
    ".............k..",
    "................",
    "................",
])

ICONS["channel"] = from_rows([
    "................",
    "..........kk....",
    "........kkgk....",
    "......kkgggk....",
    "..kkkkggggggk...",
    ".kddkggggggggk..",
    ".kddkgggggggk.k.",
    ".kddkgggggggk..k",
    ".kddkggggggggk..",
    "..kkkkggggggk.k.",
    "...krkkkgggk....",
    "...krk..kkgk....",
    "...krk....kk....",
    "...kkk..........",
    "................",
    "................",
])

ICONS["notes"] = from_rows([
    "................",
    "..kkkkkkkkkkk...",
    "..kyyyyyyyyyk...",
    "..kkkkkkkkkkk...",
    "..kwwwwwwwwwk...",
    "..kwkkkkkkwwk...",
    "..kwwwwwwwwwk...",
    "..kwkkkkkkkwk...",
    "..kwwwwwwwwwk...",
    "..kwkkkkkwwwk...",
    "..kwwwwwwwwwk...",
    "..kwkkkkkkwwk...",
    "..kwwwwwwwwwk...",
    "..kkkkkkkkkkk...",
    "................",
    "................",
])

ICONS["faq"] = from_rows([
    "................",
    "..kkkkkkkkkkk...",
    ".kbbbbbbbbbbbk..",
    ".kbbbbwwwbbbbk..",
    ".kbbbwwbwwbbbk..",
    ".kbbbbbbwwbbbk..",
    ".kbbbbbwwbbbbk..",
    ".kbbbbbwwbbbbk..",
    ".kbbbbbbbbbbbk..",
    ".kbbbbbwwbbbbk..",
    ".kbbbbbbbbbbbk..",
    ".kkkkkkkkkkkkk..",
    ".kwwwwwwwwwwwk..",
    "..kkkkkkkkkkkk..",
    "................",
    "................",
])

ICONS["anchor"] = from_rows([
    "kkkkkkkk",
    "kwwwwwwk",
    "kwwkkkwk",
    "kwwwkkwk",
    "kwwkwkwk",
    "kwkwwwwk",
    "kwwwwwwk",
    "kkkkkkkk",
])

ICONS["paste"] = from_rows([
    "................",
    "......kkkk......",
    "..kkkkgggkkkk...",
    "..kBBkkkkkkBk...",
    "..kBwwwwwwwBk...",
    "..kBwkkkkwwBk...",
    "..kBwwwwwwwBk...",
    "..kBwkkkkkwBk...",
    "..kBwwwwwwwBk...",
    "..kBwkkkwwwBk...",
    "..kBwwwwwwwBk...",
    "..kBwwwwwwwBk...",
    "..kBBBBBBBBBk...",
    "..kkkkkkkkkkk...",
    "................",
    "................",
])

ICONS["sort"] = from_rows([
    "................",
    "...kk...........",
    "..kkkk..........",
    ".kkkkkk.........",
    "kkkkkkkk........",
    "...kk...........",
    "...kk.......kk..",
    "...kk.......kk..",
    "...kk.......kk..",
    "...kk.......kk..",
    "...........kkkk.",
    "..........kkkkkk",
    "...........kkkk.",
    "............kk..",
    "................",
    "................",
])
ICONS["sort"][10] = list("........kkkkkkkk")
ICONS["sort"][11] = list(".........kkkkkk.")
ICONS["sort"][12] = list("..........kkkk..")
ICONS["sort"][13] = list("...........kk...")
for y in range(6, 10):
    ICONS["sort"][y] = list("...kk......kk...")

ICONS["update"] = from_rows([
    "................",
    "......kkkk......",
    "......kkkk......",
    "......kkkk......",
    "......kkkk......",
    "...kkkkkkkkkk...",
    "....kkkkkkkk....",
    ".....kkkkkk.....",
    "......kkkk......",
    ".......kk.......",
    ".k............k.",
    ".k............k.",
    ".k............k.",
    ".kkkkkkkkkkkkkk.",
    "................",
    "................",
])

ICONS["notfound"] = from_rows([
    "kkkkkkkkkkkkkkkk",
    "kggggggggggggggk",
    "kgggggddddgggggk",
    "kggggddggddggggk",
    "kggggggggddggggk",
    "kgggggggddgggggk",
    "kggggggddggggggk",
    "kggggggddggggggk",
    "kggggggggggggggk",
    "kggggggddggggggk",
    "kggggggggggggggk",
    "kkkkkkkkkkkkkkkk",
])


def app_icon(n):
    """The program's shield at N x N pixels, drawn on that grid: a white rim outside a black
    outline (visible on dark and light taskbars and on the navy title bars), a navy face
    with a light upper-left edge, and a yellow keyhole."""
    grid = blank(n, n)
    top, bottom = 1, n - 1
    left, right = 1, n - 1
    shoulder = top + (bottom - top) * 0.5

    def inside(x, y):
        px, py = x + 0.5, y + 0.5
        if py < top or py > bottom:
            return False
        half = (right - left) / 2
        if py > shoulder:
            # The lower half narrows to the point in a gentle curve.
            t = (py - shoulder) / (bottom - shoulder)
            half *= (1 - t ** 1.6)
        return abs(px - n / 2) <= half

    mask = [[inside(x, y) for x in range(n)] for y in range(n)]

    def ring_of(m):
        out = [[False] * n for _ in range(n)]
        for y in range(n):
            for x in range(n):
                if m[y][x]:
                    continue
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                    xx, yy = x + dx, y + dy
                    if 0 <= xx < n and 0 <= yy < n and m[yy][xx]:
                        out[y][x] = True
        return out

    def shrink(m):
        out = [[False] * n for _ in range(n)]
        for y in range(n):
            for x in range(n):
                out[y][x] = m[y][x] and all(
                    0 <= x + dx < n and 0 <= y + dy < n and m[y + dy][x + dx]
                    for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))
        return out

    outline = 2 if n >= 32 else 1
    face = mask
    for _ in range(outline):
        face = shrink(face)
    for y in range(n):
        for x in range(n):
            if mask[y][x]:
                grid[y][x] = "k"
            if face[y][x]:
                grid[y][x] = "n"
    white = ring_of(mask)
    for y in range(n):
        for x in range(n):
            if white[y][x]:
                grid[y][x] = "w"
    # Light edge: the face's upper-left border.
    inner = shrink(face)
    for y in range(n):
        for x in range(n):
            if face[y][x] and not inner[y][x] and x < n / 2 and y < shoulder:
                grid[y][x] = "s"
    # Keyhole: a disc and a stem below it.
    cx = n / 2
    cy = n * 0.40
    r = max(1.5, n * 0.11)
    stem = max(2, round(n * 0.12))
    if stem % 2 != n % 2:
        stem += 1
    for y in range(n):
        for x in range(n):
            if not face[y][x]:
                continue
            px, py = x + 0.5, y + 0.5
            in_disc = (px - cx) ** 2 + (py - cy) ** 2 <= r * r
            in_stem = abs(px - cx) <= stem / 2 and cy <= py <= n * 0.68
            if in_disc or in_stem:
                grid[y][x] = "y"
    return grid


for size in (16, 20, 24, 32, 48):
    ICONS[f"app_icon_{size}"] = app_icon(size)


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "svg")
    os.makedirs(out, exist_ok=True)
    for name, grid in ICONS.items():
        with open(os.path.join(out, name + ".svg"), "w", encoding="utf-8") as f:
            f.write(to_svg(grid))


if __name__ == "__main__":
    main()
