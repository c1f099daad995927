"""Reads a CSV file with Python's csv module and prints the time it took."""
import csv
import sys
import time

start = time.perf_counter()
rows = 0
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    for row in csv.reader(f):
        rows += 1
elapsed = time.perf_counter() - start
print(f"{elapsed:.6f} {rows}")
