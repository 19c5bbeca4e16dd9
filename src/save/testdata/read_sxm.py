# An independent reader of SXM scan files: the text header up to ":SCANIT_END:",
# the bytes 0x1A 0x04, then per channel a forward and a backward block of
# big-endian float32 values of SCAN_PIXELS columns x rows each.
# Prints the header lines, the keyed sections and the blocks as JSON (NaN as null).
import json
import math
import sys

import numpy as np

data = open(sys.argv[1], 'rb').read()
end_marker = b':SCANIT_END:\n'
end = data.index(end_marker) + len(end_marker)
if data[end:end + 2] != b'\x1a\x04':
    sys.exit('no 0x1A 0x04 after the header')
header = data[:end].decode('latin-1')
lines = header.split('\n')[:-1]
sections = {}
current = None
for line in lines:
    if len(line) > 1 and line.startswith(':') and line.endswith(':'):
        current = line[1:-1]
        sections[current] = []
    elif current is not None:
        sections[current].append(line)
columns, rows = (int(v) for v in sections['SCAN_PIXELS'][0].split('\t'))
channels = [row.split('\t') for row in sections['DATA_INFO'][1:] if row]
values = np.frombuffer(data[end + 2:], dtype='>f4')
per_block = columns * rows
if values.size != 2 * len(channels) * per_block:
    sys.exit('expected %d values, found %d' % (2 * len(channels) * per_block, values.size))
blocks = values.reshape(2 * len(channels), per_block) if per_block else values.reshape(0, 0)
clean = [[None if math.isnan(v) else float(v) for v in block] for block in blocks]
print(json.dumps({'lines': lines, 'sections': sections, 'channels': channels, 'blocks': clean}))
