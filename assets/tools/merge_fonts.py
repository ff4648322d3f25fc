#!/usr/bin/python3
"""Merges the per-script WOFF files of one face into one TrueType file.

Usage: merge_fonts.py OUTPUT.ttf INPUT.woff...

The npm font packages split a face by script (latin, latin-ext, cyrillic, ...); Qt loads a
family from one file, so the program gets the pieces merged back into one.
"""

import os
import sys
import tempfile

from fontTools.merge import Merger
from fontTools.ttLib import TTFont


def main():
    target, sources = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory() as work:
        plain = []
        for index, source in enumerate(sources):
            font = TTFont(source)
            font.flavor = None  # WOFF to plain TrueType
            path = os.path.join(work, f"{index}.ttf")
            font.save(path)
            plain.append(path)
        Merger().merge(plain).save(target)


if __name__ == "__main__":
    main()
