#!/usr/bin/env python3
"""Reads a CSV export with Python's csv module and prints its rows for a test.

Fields are separated by US (0x1F), rows ended by RS (0x1E): neither is printable, so
the export never holds them as themselves.
"""
import csv
import sys

with open(sys.argv[1], newline="", encoding="utf-8") as export:
    for row in csv.reader(export, strict=True):
        sys.stdout.write("\x1f".join(row) + "\x1e")
