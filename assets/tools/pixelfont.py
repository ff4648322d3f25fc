#!/usr/bin/python3
"""Builds the "korva" pixel font from a bitmap-only OpenType font (Debian's Terminus OTB).

Usage: pixelfont.py INPUT.otb OUTPUT.ttf FAMILY STYLE [STRIKE]

The input holds bitmap strikes only, which Windows cannot load and Qt sizes poorly. The
output keeps every strike (so a text set at a strike's pixel size is drawn from the
original bitmap where the font engine uses embedded bitmaps, as FreeType under fontconfig
does) and adds TrueType outlines traced pixel by pixel from the 16-pixel strike: each pixel
is a square of 64 units in a 1024-unit em, so at 16, 32, 48 pixels the outlines fall exactly
on the pixel grid.

With STRIKE (a pixel size of the input), the output is that strike alone as outlines, with
no bitmaps: a square of 64 units per pixel in an em of STRIKE * 64 units, so at STRIKE pixels
every outline falls exactly on the pixel grid whatever the engine (Windows' engines draw the
outlines, not the embedded bitmaps). The family is renamed, as the font's licence asks of a
modified version.
"""

import sys

from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable

OUTLINE_PPEM = 16
UNIT = 64  # font units per pixel of the outline strike


def strike_of(font, ppem):
    for index, strike in enumerate(font["EBLC"].strikes):
        if strike.bitmapSizeTable.ppemY == ppem:
            return index, strike
    raise SystemExit(f"no {ppem}-pixel strike")


def glyph_bitmaps(font, index, strike):
    """Glyph name -> (metrics, rows of booleans) for one strike."""
    data = font["EBDT"].strikeData[index]
    result = {}
    for sub in strike.indexSubTables:
        shared = getattr(sub, "metrics", None)
        for name in sub.names:
            glyph = data[name]
            if hasattr(glyph, "ensureDecompiled"):
                glyph.ensureDecompiled()
            metrics = getattr(glyph, "metrics", None) or shared
            data_bytes = glyph.imageData
            # Formats 2 and 5 pack the rows bit after bit; 1 and 6 start each row on a byte.
            bit_aligned = type(glyph).__name__.endswith(("_2", "_5"))
            stride = metrics.width if bit_aligned else (metrics.width + 7) // 8 * 8
            rows = []
            for y in range(metrics.height):
                bits = []
                for x in range(metrics.width):
                    bit = y * stride + x
                    bits.append(bool(data_bytes[bit // 8] & (0x80 >> (bit % 8))))
                rows.append(bits)
            result[name] = (metrics, rows)
    return result


def embolden_strike(font, ppem):
    """Widens every stem of one strike by a pixel to the right (within the glyph's box).

    Terminus' bold and regular 12-pixel strikes are the same drawing; without this a bold
    text at that size would look regular."""
    index, strike = strike_of(font, ppem)
    data = font["EBDT"].strikeData[index]
    for sub in strike.indexSubTables:
        shared = getattr(sub, "metrics", None)
        for name in sub.names:
            glyph = data[name]
            if hasattr(glyph, "ensureDecompiled"):
                glyph.ensureDecompiled()
            metrics = getattr(glyph, "metrics", None) or shared
            bit_aligned = type(glyph).__name__.endswith(("_2", "_5"))
            stride = metrics.width if bit_aligned else (metrics.width + 7) // 8 * 8
            bits = bytearray(glyph.imageData)
            for y in range(metrics.height):
                row = [bool(bits[(y * stride + x) // 8] & (0x80 >> ((y * stride + x) % 8)))
                       for x in range(metrics.width)]
                bold = [row[x] or (x > 0 and row[x - 1]) for x in range(metrics.width)]
                for x in range(metrics.width):
                    bit = y * stride + x
                    if bold[x]:
                        bits[bit // 8] |= 0x80 >> (bit % 8)
            glyph.imageData = bytes(bits)


def glyph_rows(glyph, metrics):
    """The rows of booleans of one EBDT glyph, and a function that writes rows back."""
    bit_aligned = type(glyph).__name__.endswith(("_2", "_5"))
    stride = metrics.width if bit_aligned else (metrics.width + 7) // 8 * 8
    data = bytes(glyph.imageData)
    rows = [[bool(data[(y * stride + x) // 8] & (0x80 >> ((y * stride + x) % 8)))
             for x in range(metrics.width)] for y in range(metrics.height)]

    def store(new_rows):
        bits = bytearray(len(data))
        for y, row in enumerate(new_rows):
            for x, on in enumerate(row):
                if on:
                    bit = y * stride + x
                    bits[bit // 8] |= 0x80 >> (bit % 8)
        glyph.imageData = bytes(bits)

    return rows, store


def upright_i_body(rows):
    """The body of Cyrillic i (и) drawn upright: two stems joined by a diagonal from the
    bottom of the left stem to the top of the right one.

    ROWS is the source drawing, which Terminus gives the form of Latin u (the italic form of
    и, which Russian readers do not take for и in upright text). None when it has no two
    stems to keep."""
    inked = [y for y, row in enumerate(rows) if any(row)]
    if len(inked) < 4:
        return None
    top, bottom = inked[0], inked[-1]
    middle = rows[(top + bottom) // 2]
    runs, x = [], 0
    while x < len(middle):
        if middle[x]:
            start = x
            while x < len(middle) and middle[x]:
                x += 1
            runs.append((start, x))
        else:
            x += 1
    if len(runs) != 2:
        return None
    (left0, left1), (right0, right1) = runs
    stem = left1 - left0
    columns = list(range(left1, right0))
    diagonal_rows = list(range(bottom - 1, top, -1))  # upwards, between top and bottom
    if not columns or not diagonal_rows:
        return None
    body = [[False] * len(middle) for _ in rows]
    for y in range(top, bottom + 1):
        for x in list(range(left0, left1)) + list(range(right0, right1)):
            body[y][x] = True
    # As wide as the stems where that leaves light between them, else a single pixel.
    width = stem if len(columns) >= 2 * stem + 1 else 1
    for i, y in enumerate(diagonal_rows):
        column = columns[i * len(columns) // len(diagonal_rows)]
        for x in range(column, min(column + width, right0)):
            body[y][x] = True
    return top, bottom, body


def upright_cyrillic_i(font):
    """Gives и and й their upright form (the diagonal) in every strike."""
    cmap = font.getBestCmap()
    i_name, short_i_name = cmap.get(0x0438), cmap.get(0x0439)
    for index, strike in enumerate(font["EBLC"].strikes):
        data = font["EBDT"].strikeData[index]
        glyphs = {}
        for sub in strike.indexSubTables:
            shared = getattr(sub, "metrics", None)
            for name in sub.names:
                if name in (i_name, short_i_name):
                    glyph = data[name]
                    if hasattr(glyph, "ensureDecompiled"):
                        glyph.ensureDecompiled()
                    glyphs[name] = (glyph, getattr(glyph, "metrics", None) or shared)
        if i_name not in glyphs:
            continue
        rows, store = glyph_rows(*glyphs[i_name])
        made = upright_i_body(rows)
        if made is None:
            continue
        top, bottom, body = made
        store(body)
        if short_i_name in glyphs:
            # й: the same body under its own breve.
            short_rows, short_store = glyph_rows(*glyphs[short_i_name])
            if len(short_rows) == len(body) and len(short_rows[0]) == len(body[0]):
                short_store([body[y] if top <= y <= bottom else short_rows[y]
                             for y in range(len(body))])


def metric_values(metrics):
    """(bearing y, bearing x, advance) of big or small glyph metrics."""
    if hasattr(metrics, "horiBearingY"):
        return metrics.horiBearingY, metrics.horiBearingX, metrics.horiAdvance
    return metrics.BearingY, metrics.BearingX, metrics.Advance


def outline(metrics, rows):
    """A glyph of rectangles, one per run of set pixels, merged down equal runs."""
    pen = TTGlyphPen(None)
    runs_above = {}
    rects = []
    for y, bits in enumerate(rows):
        runs = []
        x = 0
        while x < len(bits):
            if not bits[x]:
                x += 1
                continue
            start = x
            while x < len(bits) and bits[x]:
                x += 1
            runs.append((start, x))
        current = {}
        for run in runs:
            if run in runs_above:
                rect = runs_above[run]
                rect[3] = y + 1
            else:
                rect = [run[0], run[1], y, y + 1]
                rects.append(rect)
            current[run] = rect
        runs_above = current
    top, left, _ = metric_values(metrics)
    for x0, x1, y0, y1 in rects:
        # Rows grow downwards from the glyph's top; font units grow upwards from the baseline.
        ax0, ax1 = (left + x0) * UNIT, (left + x1) * UNIT
        ay_top, ay_bottom = (top - y0) * UNIT, (top - y1) * UNIT
        pen.moveTo((ax0, ay_bottom))
        pen.lineTo((ax0, ay_top))
        pen.lineTo((ax1, ay_top))
        pen.lineTo((ax1, ay_bottom))
        pen.closePath()
    return pen.glyph()


def main():
    source, target, family, style = sys.argv[1:5]
    outline_ppem = int(sys.argv[5]) if len(sys.argv) > 5 else OUTLINE_PPEM
    outlines_only = len(sys.argv) > 5
    font = TTFont(source)
    if style.lower() == "bold":
        embolden_strike(font, 12)
    upright_cyrillic_i(font)
    index, strike = strike_of(font, outline_ppem)
    bitmaps = glyph_bitmaps(font, index, strike)
    order = font.getGlyphOrder()

    for table in ("glyf", "loca"):
        if table in font:
            del font[table]
    glyf = newTable("glyf")
    glyf.glyphs = {}
    glyf.glyphOrder = order
    hmtx = font["hmtx"]
    for name in order:
        if name in bitmaps:
            metrics, rows = bitmaps[name]
            glyf.glyphs[name] = outline(metrics, rows)
            advance = metric_values(metrics)[2]
        else:
            glyf.glyphs[name] = TTGlyphPen(None).glyph()
            advance = strike.bitmapSizeTable.hori.widthMax
        glyf.glyphs[name].recalcBounds(glyf)
        hmtx.metrics[name] = (advance * UNIT, getattr(glyf.glyphs[name], "xMin", 0))
    font["glyf"] = glyf
    font["loca"] = newTable("loca")

    line = strike.bitmapSizeTable.hori
    ascent, descent = line.ascender * UNIT, line.descender * UNIT
    font["head"].unitsPerEm = outline_ppem * UNIT
    font["head"].indexToLocFormat = 0
    font["hhea"].ascent, font["hhea"].descent, font["hhea"].lineGap = ascent, descent, 0
    os2 = font["OS/2"]
    os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap = ascent, descent, 0
    os2.usWinAscent, os2.usWinDescent = ascent, -descent
    os2.fsSelection |= 1 << 7  # use the typographic metrics
    os2.usWeightClass = 700 if style.lower() == "bold" else 400
    font["post"].formatType = 3.0
    dropped = ("BDF ", "FFTM") + (("EBLC", "EBDT", "EBSC") if outlines_only else ())
    for table in dropped:
        if table in font:
            del font[table]

    names = font["name"]
    full = f"{family} {style}"
    for record in list(names.names):
        if record.nameID in (1, 3, 4, 6, 16, 17):
            names.removeNames(nameID=record.nameID)
    names.setName(family, 1, 3, 1, 0x409)
    names.setName(style, 2, 3, 1, 0x409)
    names.setName(f"{full}; derived from Terminus Font", 3, 3, 1, 0x409)
    names.setName(full, 4, 3, 1, 0x409)
    names.setName(full.replace(" ", "-"), 6, 3, 1, 0x409)
    font["maxp"].tableVersion = 0x00010000
    for attr, value in (("maxZones", 1), ("maxTwilightPoints", 0), ("maxStorage", 0),
                        ("maxFunctionDefs", 0), ("maxInstructionDefs", 0),
                        ("maxStackElements", 0), ("maxSizeOfInstructions", 0),
                        ("maxComponentElements", 0)):
        setattr(font["maxp"], attr, value)
    font.save(target)


if __name__ == "__main__":
    main()
