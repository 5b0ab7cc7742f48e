#!/usr/bin/env python3
"""Converts world-atlas's countries-110m.json (TopoJSON) into the map's outline file.

Run once, by hand, when the outline should change:
    npm install world-atlas@2 && \
    python3 convert_world_atlas.py node_modules/world-atlas/countries-110m.json countries-110m.bin

Output (little-endian): the magic b"BRMAP1\\0\\0", uint32 ring count, then per ring a uint32
point count followed by that many (float32 longitude, float32 latitude) pairs in degrees.
Every polygon ring of every country is one ring; holes are rings too (drawn even-odd).
"""
import json
import struct
import sys


def decode_arcs(topology):
    scale = topology["transform"]["scale"]
    translate = topology["transform"]["translate"]
    arcs = []
    for arc in topology["arcs"]:
        x = y = 0
        points = []
        for dx, dy in arc:
            x += dx
            y += dy
            points.append((x * scale[0] + translate[0], y * scale[1] + translate[1]))
        arcs.append(points)
    return arcs


def ring_points(ring, arcs):
    points = []
    for index in ring:
        arc = arcs[index] if index >= 0 else list(reversed(arcs[~index]))
        # Consecutive arcs share their joining point.
        points.extend(arc if not points else arc[1:])
    return points


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source) as f:
        topology = json.load(f)
    arcs = decode_arcs(topology)
    rings = []
    for geometry in topology["objects"]["countries"]["geometries"]:
        kind = geometry.get("type")
        polygons = [geometry["arcs"]] if kind == "Polygon" else geometry.get("arcs", []) if kind == "MultiPolygon" else []
        for polygon in polygons:
            for ring in polygon:
                points = ring_points(ring, arcs)
                if len(points) >= 3:
                    rings.append(points)
    with open(target, "wb") as out:
        out.write(b"BRMAP1\0\0")
        out.write(struct.pack("<I", len(rings)))
        for points in rings:
            out.write(struct.pack("<I", len(points)))
            for lon, lat in points:
                out.write(struct.pack("<ff", lon, lat))
    print(f"{len(rings)} rings, {sum(len(r) for r in rings)} points -> {target}")


if __name__ == "__main__":
    main()
