# Reads one CSV file with Python's csv module and prints its rows as JSON.
# Usage: read_csv.py <one-character separator> <file>
import csv
import json
import sys

with open(sys.argv[2], newline='', encoding='latin-1') as f:
    print(json.dumps(list(csv.reader(f, delimiter=sys.argv[1]))))
