#!/usr/bin/python3
"""Writes the seeds of the font_atlas fuzz target into fuzz/corpus/font_atlas/.

    fuzz/make_font_seeds.py [DejaVuSans.ttf]

A tiny TrueType font cut from DejaVu Sans: the glyphs .notdef, A, B and C, with a cmap that gives
them to 日, 本 and 語 (which the built-in font lacks), and variants of it that are broken in the
ways the window's tests break fonts: a giant em, loca pointing past the glyphs, a cut file.
"""
import os
import struct
import sys


def tables_of(data):
    count = struct.unpack(">H", data[4:6])[0]
    tables = {}
    for i in range(count):
        tag, _, offset, length = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        tables[tag.decode("latin-1")] = bytearray(data[offset:offset + length])
    return tables


def sfnt(tables):
    tags = sorted(tables)
    out = bytearray(struct.pack(">IHHHH", 0x00010000, len(tags), 0, 0, 0))
    offset = 12 + 16 * len(tags)
    body = bytearray()
    for tag in tags:
        out += struct.pack(">4sIII", tag.encode("latin-1"), 0, offset + len(body), len(tables[tag]))
        body += tables[tag]
        body += b"\0" * (-len(body) % 4)
    return bytes(out + body)


def glyph_of(cmap, code):
    for i in range(struct.unpack(">H", cmap[2:4])[0]):
        sub = struct.unpack(">I", cmap[8 + 8 * i:12 + 8 * i])[0]
        if struct.unpack(">H", cmap[sub:sub + 2])[0] != 4:
            continue
        segs = struct.unpack(">H", cmap[sub + 6:sub + 8])[0] // 2
        ends = sub + 14
        starts = ends + 2 * segs + 2
        deltas = starts + 2 * segs
        ranges = deltas + 2 * segs
        for s in range(segs):
            end, = struct.unpack(">H", cmap[ends + 2 * s:ends + 2 * s + 2])
            if code > end:
                continue
            start, = struct.unpack(">H", cmap[starts + 2 * s:starts + 2 * s + 2])
            delta, = struct.unpack(">H", cmap[deltas + 2 * s:deltas + 2 * s + 2])
            rng, = struct.unpack(">H", cmap[ranges + 2 * s:ranges + 2 * s + 2])
            if code < start:
                return 0
            if rng == 0:
                return (code + delta) & 0xFFFF
            at = ranges + 2 * s + rng + 2 * (code - start)
            g, = struct.unpack(">H", cmap[at:at + 2])
            return 0 if g == 0 else (g + delta) & 0xFFFF
    return 0


def cmap4(mapping):
    segs = sorted(mapping.items()) + [(0xFFFF, 0)]
    n = len(segs)
    power = 1
    while power * 2 <= n:
        power *= 2
    sub = bytearray(struct.pack(">HHHHHHH", 4, 0, 0, 2 * n, 2 * power, power.bit_length() - 1,
                                2 * n - 2 * power))
    sub += b"".join(struct.pack(">H", c) for c, _ in segs) + b"\0\0"
    sub += b"".join(struct.pack(">H", c) for c, _ in segs)
    sub += b"".join(struct.pack(">H", 1 if c == 0xFFFF else (g - c) & 0xFFFF) for c, g in segs)
    sub += b"\0\0" * n
    struct.pack_into(">H", sub, 2, len(sub))
    return bytearray(struct.pack(">HHHHI", 0, 1, 3, 1, 12)) + sub


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    t = tables_of(open(source, "rb").read())
    long_loca = struct.unpack(">h", t["head"][50:52])[0] == 1
    count = struct.unpack(">H", t["maxp"][4:6])[0]
    if long_loca:
        loca = struct.unpack(">%dI" % (count + 1), t["loca"])
    else:
        loca = [2 * x for x in struct.unpack(">%dH" % (count + 1), t["loca"])]
    metrics = struct.unpack(">H", t["hhea"][34:36])[0]
    keep = [0] + [glyph_of(t["cmap"], ord(c)) for c in "ABC"]
    glyf = bytearray()
    new_loca = []
    hmtx = bytearray()
    for g in keep:
        new_loca.append(len(glyf))
        glyf += t["glyf"][loca[g]:loca[g + 1]]
        glyf += b"\0" * (-len(glyf) % 4)
        m = min(g, metrics - 1)
        advance, = struct.unpack(">H", t["hmtx"][4 * m:4 * m + 2])
        lsb = t["hmtx"][4 * m + 2:4 * m + 4] if g < metrics else \
            t["hmtx"][4 * metrics + 2 * (g - metrics):4 * metrics + 2 * (g - metrics) + 2]
        hmtx += struct.pack(">H", advance) + lsb
    new_loca.append(len(glyf))
    tiny = {tag: bytearray(t[tag]) for tag in ("head", "hhea", "maxp", "OS/2")}
    struct.pack_into(">h", tiny["head"], 50, 1)
    struct.pack_into(">H", tiny["maxp"], 4, len(keep))
    struct.pack_into(">H", tiny["hhea"], 34, len(keep))
    tiny["glyf"] = glyf
    tiny["loca"] = bytearray(struct.pack(">%dI" % len(new_loca), *new_loca))
    tiny["hmtx"] = hmtx
    tiny["cmap"] = cmap4({0x65E5: 1, 0x672C: 2, 0x8A9E: 3})

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "font_atlas")
    os.makedirs(out, exist_ok=True)
    seeds = {"tiny.ttf": sfnt(tiny)}
    giant = dict(tiny, head=bytearray(tiny["head"]))
    struct.pack_into(">H", giant["head"], 18, 64)
    seeds["giant_em.ttf"] = sfnt(giant)
    past = dict(tiny, loca=bytearray(tiny["loca"]))
    struct.pack_into(">I", past["loca"], 4, len(glyf) + 4096)
    struct.pack_into(">I", past["loca"], 12, 2)
    seeds["loca_past_end.ttf"] = sfnt(past)
    seeds["truncated.ttf"] = sfnt(tiny)[:len(sfnt(tiny)) * 2 // 3]
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(name, len(data))


if __name__ == "__main__":
    main()
