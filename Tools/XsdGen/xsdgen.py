#!/usr/bin/env python3
"""Schema code generator: turns one schema description (see README.md)
into a C++ header and source holding the records with presence bits, their
accessors, the node wrappers, Encode and the constant tables that the
QelXsdParser runtime walks.

Usage: xsdgen.py SCHEMA --out-dir DIR [--name BASE] [--import-dir DIR]...
Writes DIR/BASE.h and DIR/BASE.cpp (BASE defaults to the schema's file name
without its extension); with --units N the definitions are spread over
BASE.cpp and BASE_1.cpp .. BASE_<N-1>.cpp. Python 3 standard library only.
"""
import argparse
import os
import sys

from schemagen.generator import Generator
from schemagen.model import SchemaError
from schemagen.reader import parse_schema
from schemagen.resolver import prepare


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("schema")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--name")
    parser.add_argument("--import-dir", action="append", default=[])
    parser.add_argument("--units", type=int, default=1,
                        help="source files to spread the definitions over (BASE.cpp, BASE_1.cpp, ...)")
    args = parser.parse_args(argv)
    base = args.name or os.path.splitext(os.path.basename(args.schema))[0]
    try:
        schema = parse_schema(args.schema, args.import_dir)
        prepare(schema)
        gen = Generator(schema, base, args.units)
        gen.emit()
        gen.tables()
        files = [("%s.h" % base, gen.h.text())] + gen.sources()
    except SchemaError as e:
        sys.stderr.write("xsdgen: %s\n" % e)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    for name, text in files:
        path = os.path.join(args.out_dir, name)
        # Rewrite only on change so that dependants are not rebuilt needlessly.
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
