#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The checked build's record is initial-exec thread-local data, which the
loader takes from the C library's static TLS reserve: its size, read from
the built object's TLS segment, is the figure that the documents give for
the processor ("N bytes on NAME"). Checks each document, or with --write
writes the figure into it.

usage: static-tls.py --readelf READELF --library LIB --processor NAME [--write] DOCUMENT...
"""
import argparse
import re
import subprocess
import sys


def tls_size(readelf, library):
    segments = subprocess.run([readelf, "-lW", library], capture_output=True, text=True, check=True).stdout
    sizes = [int(line.split()[5], 16) for line in segments.splitlines() if line.split()[:1] == ["TLS"]]
    if len(sizes) != 1:
        sys.exit(f"{library}: {len(sizes)} TLS segments, not one")
    return sizes[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--processor", required=True)
    parser.add_argument("--write", action="store_true")
    parser.add_argument("documents", nargs="+")
    args = parser.parse_args()
    size = tls_size(args.readelf, args.library)
    figure = re.compile(r"\b(\d+) bytes on " + re.escape(args.processor) + r"\b")
    wrong = 0
    for document in args.documents:
        with open(document) as f:
            text = f.read()
        said = figure.findall(text)
        if not said:
            print(f"{document}: gives no figure 'N bytes on {args.processor}'")
            wrong += 1
        elif args.write:
            with open(document, "w") as f:
                f.write(figure.sub(f"{size} bytes on {args.processor}", text))
        else:
            for n in said:
                if int(n) != size:
                    print(f"{document}: says {n} bytes on {args.processor}; the built record takes {size}")
                    wrong += 1
    if wrong:
        return 1
    done = "written into" if args.write else "as said in"
    print(f"{args.library}: the record takes {size} bytes on {args.processor} of static TLS, {done} "
          + ", ".join(args.documents))
    return 0


if __name__ == "__main__":
    sys.exit(main())
