# Reads a structure.xml with xml.etree and prints it as JSON: the XML
# declaration line, the header values and, per folder element, its node entries.
import json
import sys
import xml.etree.ElementTree as ET

path = sys.argv[1]
with open(path, encoding='utf-8') as f:
    declaration = f.readline().rstrip('\n')
root = ET.parse(path).getroot()
result = {'declaration': declaration, 'root': root.tag, 'children': [c.tag for c in root]}
header = root.find('header')
result['header'] = {c.tag: (c.text or '') for c in header}
folders = {}
for folder in root:
    if folder.tag == 'header':
        continue
    nodes = []
    for node in folder:
        signals = [[col.tag, col.get('name'), col.get('datatype'), col.get('signal'), list(col.attrib)]
                   for col in node.find('signals')]
        nodes.append({
            'tag': node.tag,
            'key': node.get('key'),
            'type': node.find('type').get('description'),
            'files': node.find('files').text or '',
            'header_files': node.find('header_files').text or '',
            'file_count': node.find('file_count').text,
            'chunk_count': node.find('chunk_count').text,
            'chunk_size': node.find('chunk_size').text or '',
            'signals': signals,
        })
    folders[folder.tag] = nodes
result['folders'] = folders
print(json.dumps(result))
