#!/usr/bin/env python3
"""Places the province outlines so that each province lies under its check box of
the province dialog, and writes them in picture pixels for gmt to draw.

Input: a folder of multi-segment lon/lat files (one per province code, plus
context.txt for the neighbouring countries) made by render_map.sh.
Output (same folder): prov_<n>.xy (picture coordinates, y up), colours.txt,
context.xy, marks.xy; a table of the check-box test on stdout. Exits non-zero
when a province's check box would not stand on its province.
"""
import math
import sys

# Selection order of the dialog (check box 2000 + i) and the boundary codes.
CODES = ("BJ SH TJ CQ HL JL LN NM HE SX SN SD XJ XZ QH GS NX HA JS HB ZJ AH FJ JX HN GZ SC GD YN GX HI "
         "HK MO TW").split()
# Box rectangles in dialog units (x, y, width, height = 10).
BOXES = [(461, 125, 32), (539, 204, 32), (475, 136, 32), (363, 218, 32), (555, 47, 40), (549, 79, 32),
         (523, 102, 32), (358, 124, 40), (444, 143, 32), (408, 149, 32), (367, 185, 32), (478, 156, 32),
         (119, 102, 32), (100, 196, 32), (208, 167, 32), (320, 177, 32), (344, 156, 32), (425, 186, 32),
         (511, 188, 32), (413, 211, 32), (516, 227, 32), (476, 206, 32), (495, 258, 32), (463, 244, 32),
         (409, 246, 32), (349, 258, 32), (297, 220, 32), (443, 284, 32), (275, 280, 32), (375, 283, 32),
         (396, 328, 32), (459, 299, 32), (444, 308, 32), (542, 274, 32)]
TINY = ("HK", "MO")  # smaller than a check box at this scale: marked instead
DIALOG_W, DIALOG_H = 624, 342  # dialog units; the picture is stretched over them
PICTURE_W, PICTURE_H = 717, 593
PALETTE = ["#f3d9a4", "#c5e1c0", "#bcd8f0", "#f4c6cf", "#dcc9e8", "#f7efa0"]


def load(path):
    polys, cur = [], None
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                cur = []
                polys.append(cur)
                continue
            parts = line.split()
            if len(parts) < 2:
                continue
            if cur is None:  # a single segment comes without a header
                cur = []
                polys.append(cur)
            cur.append((float(parts[0]), float(parts[1])))
    return [p for p in polys if len(p) >= 3]


def lambert(lon, lat, lon0=105.0, lat1=25.0, lat2=47.0):
    """Lambert conformal conic, the usual projection for maps of China."""
    p1, p2 = math.radians(lat1), math.radians(lat2)
    t = lambda p: math.tan(math.pi / 4 + p / 2)
    n = math.log(math.cos(p1) / math.cos(p2)) / math.log(t(p2) / t(p1))
    F = math.cos(p1) * t(p1) ** n / n
    r = F / t(math.radians(lat)) ** n
    theta = n * math.radians(lon - lon0)
    return r * math.sin(theta), F - r * math.cos(theta)


def area_centroid(poly):
    a = cx = cy = 0.0
    for i in range(len(poly)):
        x0, y0 = poly[i]
        x1, y1 = poly[(i + 1) % len(poly)]
        c = x0 * y1 - x1 * y0
        a += c
        cx += (x0 + x1) * c
        cy += (y0 + y1) * c
    if a == 0:
        return 0.0, poly[0]
    return abs(a / 2), (cx / (3 * a), cy / (3 * a))


def inside(poly, x, y):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def line_fit(pairs):
    n = len(pairs)
    sx = sum(p for p, _ in pairs)
    sy = sum(q for _, q in pairs)
    sxx = sum(p * p for p, _ in pairs)
    sxy = sum(p * q for p, q in pairs)
    a = (n * sxy - sx * sy) / (n * sxx - sx * sx)
    return a, (sy - a * sx) / n


def main(folder):
    provinces = []
    for code in CODES:
        polys = [[lambert(*p) for p in poly] for poly in load(f"{folder}/{code}.txt")]
        if not polys:
            sys.exit(f"render_map: no boundary for CN.{code}")
        biggest = max(polys, key=lambda p: area_centroid(p)[0])
        provinces.append((polys, area_centroid(biggest)[1]))

    # Dialog units from projected coordinates, one scale per axis: box centres
    # against province centroids, least squares.
    used = [i for i, c in enumerate(CODES) if c not in TINY]
    centre = lambda i: (BOXES[i][0] + BOXES[i][2] / 2, BOXES[i][1] + 5)
    ax, bx = line_fit([(provinces[i][1][0], centre(i)[0]) for i in used])
    ay, by = line_fit([(provinces[i][1][1], centre(i)[1]) for i in used])

    def on_province(i, u, v, sbx, sby):
        x, y = (u - sbx) / ax, (v - sby) / ay
        return any(inside(p, x, y) for p in provinces[i][0])

    def score(sbx, sby):
        squares = sum(on_province(i, BOXES[i][0] + 5, BOXES[i][1] + 5, sbx, sby) for i in used)
        middles = sum(on_province(i, *centre(i), sbx, sby) for i in used)
        return squares, middles

    # Centroids are not where a label sits on long provinces; a small shift puts
    # every check square on its province.
    best = None
    for dx in range(-6, 7, 2):
        for dy in range(-6, 7, 2):
            s = score(bx + dx, by + dy)
            key = (s[0], s[1], -(abs(dx) + abs(dy)))
            if best is None or key > best[0]:
                best = (key, dx, dy)
    bx += best[1]
    by += best[2]

    to_px = lambda x, y: ((ax * x + bx) * PICTURE_W / DIALOG_W, PICTURE_H - (ay * y + by) * PICTURE_H / DIALOG_H)

    failures = 0
    print("box  code  check square on province  box middle on province")
    for i, code in enumerate(CODES):
        sq = on_province(i, BOXES[i][0] + 5, BOXES[i][1] + 5, bx, by)
        mid = on_province(i, *centre(i), bx, by)
        if not sq and code not in TINY:
            failures += 1
        print(f"{2000 + i} {code:4} {'yes' if sq else 'no':>5} {'yes' if mid else 'no':>5}")

    # Colours: neighbours (sharing a boundary cell) never get the same one.
    cells = []
    for polys, _ in provinces:
        s = set()
        for p in polys:
            for x, y in p:
                s.add((round(x * 400), round(y * 400)))
        cells.append(s)
    colour = []
    for i in range(len(CODES)):
        taken = {colour[j] for j in range(i) if cells[i] & cells[j]}
        colour.append(next(c for c in range(len(PALETTE)) if c not in taken))

    with open(f"{folder}/colours.txt", "w") as f:
        for i in range(len(CODES)):
            f.write(f"{i} {PALETTE[colour[i]]}\n")
    for i, (polys, _) in enumerate(provinces):
        with open(f"{folder}/prov_{i}.xy", "w") as f:
            for p in polys:
                f.write(">\n")
                for x, y in p:
                    f.write("%.2f %.2f\n" % to_px(x, y))
    with open(f"{folder}/context.xy", "w") as f:
        for p in load(f"{folder}/context.txt"):
            f.write(">\n")
            for lon, lat in p:
                f.write("%.2f %.2f\n" % to_px(*lambert(lon, lat)))
    with open(f"{folder}/marks.xy", "w") as f:
        for i, code in enumerate(CODES):
            if code in TINY:
                f.write("%.2f %.2f\n" % to_px(*provinces[i][1]))
    if failures:
        sys.exit(f"render_map: {failures} check boxes would not stand on their province")


if __name__ == "__main__":
    main(sys.argv[1])
