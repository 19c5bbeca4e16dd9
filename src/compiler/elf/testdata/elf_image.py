"""Prints what pyelftools reads from an ELF file, as JSON: the header, every
section (with its data in hex) and every segment with the sections it holds."""
import json
import sys

from elftools.elf.elffile import ELFFile


def main(path):
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        sections = []
        for section in elf.iter_sections():
            data = b"" if section["sh_type"] == "SHT_NOBITS" else section.data()
            sections.append({
                "name": section.name,
                "type": section["sh_type"],
                "flags": section["sh_flags"],
                "address": section["sh_addr"],
                "offset": section["sh_offset"],
                "size": section["sh_size"],
                "alignment": section["sh_addralign"],
                "data": data.hex(),
            })
        segments = []
        for segment in elf.iter_segments():
            segments.append({
                "type": segment["p_type"],
                "address": segment["p_vaddr"],
                "physical": segment["p_paddr"],
                "offset": segment["p_offset"],
                "filesize": segment["p_filesz"],
                "memorysize": segment["p_memsz"],
                "flags": segment["p_flags"],
                "alignment": segment["p_align"],
                "sections": [s.name for s in elf.iter_sections()
                             if s.name and segment.section_in_segment(s)],
            })
        print(json.dumps({
            "class": elf.elfclass,
            "little": elf.little_endian,
            "type": elf["e_type"],
            "machine": elf["e_machine"],
            "entry": elf["e_entry"],
            "osabi": elf["e_ident"]["EI_OSABI"],
            "sections": sections,
            "segments": segments,
        }))


if __name__ == "__main__":
    main(sys.argv[1])
