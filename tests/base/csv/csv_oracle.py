"""Reads each CSV file named on the command line with Python's csv module in strict mode and
prints its records, one per line: fields separated by blanks, each an 'x' followed by its bytes
in hex, so that every byte survives. "end" follows the records of each file.

Blank lines come back from the csv module as empty records; they are left out, since a blank
line is no record at all. Files are read as Latin-1 so that any byte maps to one character.
"""
import csv
import sys

for path in sys.argv[1:]:
    with open(path, newline="", encoding="latin-1") as f:
        for record in csv.reader(f, strict=True):
            if record:
                print(" ".join("x" + field.encode("latin-1").hex() for field in record))
    print("end")
