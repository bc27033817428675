#!/usr/bin/env python3
"""Checks the built Velkutra.exe as a file: its header, imports and resources.
How it behaves under Wine is wine_test.py's."""
import argparse
import os
import pathlib
import re
import struct
import sys
import unittest

PROGRAM = None
IMPORTS = None
SOURCE = pathlib.Path(__file__).resolve().parent.parent

RT_DIALOG, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 5, 14, 16, 24
ENGLISH, JAPANESE = 1033, 1041


def resource_entries(pe, type_id):
    """{name or id: {language: data}} for one resource type (id or string name)."""
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        kind_key = str(kind.name) if kind.name is not None else kind.id
        if kind_key != type_id:
            continue
        for entry in kind.directory.entries:
            key = str(entry.name) if entry.name is not None else entry.id
            for language in entry.directory.entries:
                rva, size = language.data.struct.OffsetToData, language.data.struct.Size
                found.setdefault(key, {})[language.id] = pe.get_data(rva, size)
    return found


class ExecutableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import pefile
        cls.pefile = pefile
        cls.pe = pefile.PE(PROGRAM)

    def test_header(self):
        header, optional = self.pe.FILE_HEADER, self.pe.OPTIONAL_HEADER
        self.assertEqual(header.Machine, 0x14C, "32-bit x86")
        self.assertEqual(optional.Magic, 0x10B, "PE32")
        self.assertEqual(optional.Subsystem, 2, "Windows GUI")
        self.assertEqual((optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion), (5, 0))
        self.assertEqual((optional.MajorSubsystemVersion, optional.MinorSubsystemVersion), (5, 0))
        self.assertTrue(header.Characteristics & 0x20, "large-address-aware")

    def imports(self):
        return {(entry.dll.decode().lower(), i.name.decode())
                for entry in self.pe.DIRECTORY_ENTRY_IMPORT for i in entry.imports if i.name}

    def test_imports(self):
        imports = self.imports()
        for dll, _ in imports:
            self.assertNotRegex(dll, r"libstdc|libgcc|libwinpthread", "linked statically")
        expected = {
            ("kernel32.dll", name) for name in ("GlobalMemoryStatusEx", "VirtualAlloc", "VirtualFree",
                                                "OpenMutexW", "CreateMutexW", "ReleaseMutex", "CloseHandle")
        } | {
            ("user32.dll", name) for name in ("GetForegroundWindow", "MessageBoxW", "ShowWindow", "SetTimer",
                                              "GetMessageW", "CreateDialogParamW")
        } | {("winmm.dll", "PlaySoundW")}
        self.assertLessEqual(expected, imports)

    def test_imports_only_what_windows_2000_has(self):
        reviewed = set()
        for line in pathlib.Path(IMPORTS).read_text().splitlines():
            words = line.split("#", 1)[0].split()
            if words:
                reviewed.add((words[0].lower(), words[1]))
        unreviewed = sorted(f"{dll}!{name}" for dll, name in self.imports() - reviewed)
        self.assertEqual(unreviewed, [], "imports missing from the reviewed list (tests/windows_imports.txt)")
        # Windows 2000 does not have these; the posix threads library brings them in.
        for name in ("GetTickCount64", "AddVectoredExceptionHandler", "RemoveVectoredExceptionHandler"):
            self.assertNotIn(("kernel32.dll", name), self.imports())

    def section_names(self):
        """Section names, long ones (/n) looked up in the string table."""
        header = self.pe.FILE_HEADER
        strings = header.PointerToSymbolTable + 18 * header.NumberOfSymbols
        data = bytes(self.pe.__data__)
        names = []
        for section in self.pe.sections:
            name = section.Name.rstrip(b"\0").decode()
            if name.startswith("/") and header.PointerToSymbolTable:
                offset = strings + int(name[1:])
                name = data[offset:data.index(b"\0", offset)].decode()
            names.append(name)
        return names

    def test_stripped(self):
        self.assertEqual(self.pe.FILE_HEADER.NumberOfSymbols, 0, "no COFF symbol table")
        debug = [name for name in self.section_names() if name.startswith(".debug")]
        self.assertEqual(debug, [], "no debug sections")
        self.assertLess(os.path.getsize(PROGRAM), 400_000)

    def test_icon(self):
        groups = resource_entries(self.pe, RT_GROUP_ICON)
        self.assertEqual(list(groups), ["MAINICON"])
        self.assertEqual(list(groups["MAINICON"]), [ENGLISH])
        data = groups["MAINICON"][ENGLISH]
        reserved, kind, count = struct.unpack_from("<HHH", data)
        self.assertEqual((reserved, kind, count), (0, 1, 1), "one image")
        width, height, _, _, planes, bits = struct.unpack_from("<BBBBHH", data, 6)
        self.assertEqual((width, height, planes, bits), (32, 32, 1, 24))

    def test_version_record(self):
        self.assertEqual(list(resource_entries(self.pe, RT_VERSION)), [1])
        self.assertEqual(list(resource_entries(self.pe, RT_VERSION)[1]), [ENGLISH])
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x00010002, 0))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00010002, 0))
        self.assertEqual((fixed.FileFlagsMask, fixed.FileFlags), (0x3F, 0))
        self.assertEqual((fixed.FileOS, fixed.FileType, fixed.FileSubtype), (4, 1, 0))
        self.assertEqual((fixed.FileDateMS, fixed.FileDateLS), (0, 0))
        tables, translations = [], []
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                tables += info.StringTable
            elif info.Key == b"VarFileInfo":
                translations += [var.entry for var in info.Var]
        self.assertEqual([t.LangID for t in tables], [b"041103A4"])
        strings = {k.decode(): v.decode() for k, v in tables[0].entries.items()}
        self.assertEqual(list(strings), ["CompanyName", "FileDescription", "FileVersion", "InternalName",
                                         "LegalCopyright", "OriginalFilename", "ProductName",
                                         "ProductVersion", "[E-Mail]", "[URL]"])
        self.assertEqual(strings["FileDescription"], "Velkutra")
        self.assertEqual(strings["FileVersion"], "1.2.0.0")
        self.assertEqual(strings["InternalName"], "Velkutra")
        self.assertEqual(strings["OriginalFilename"], "Velkutra.exe")
        self.assertEqual(strings["ProductName"], "Velkutra")
        self.assertEqual(strings["ProductVersion"], "1.2")
        self.assertEqual(strings["CompanyName"], strings["LegalCopyright"])
        # The maker is the packages' maintainer, set once in debian/control.
        maintainer = re.search(r"^Maintainer: (.+) <(.+)>$", (SOURCE / "debian/control").read_text(), re.MULTILINE)
        self.assertEqual((strings["CompanyName"], strings["[E-Mail]"]), maintainer.groups())
        # The project's own addresses, the e-mail its package names too; no
        # web address where it has none, and never a placeholder.
        self.assertRegex(strings["[E-Mail]"], r"^[^<>@\s]+@[^<>@\s]+\.[^<>@\s]+$")
        self.assertRegex(strings["[URL]"], r"^(https://\S+)?$")
        for key in ("[E-Mail]", "[URL]"):
            self.assertNotRegex(strings[key], r"example\.(org|com|net)\b", key)
        self.assertEqual(translations, [{b"Translation": "0x0411 0x03a4"}])  # Japanese, code page 932

    def test_sound(self):
        waves = resource_entries(self.pe, "WAVE")
        self.assertEqual(list(waves), [100])
        self.assertEqual(list(waves[100]), [JAPANESE])
        self.assertEqual(waves[100][JAPANESE], (SOURCE / "res" / "Velkutra.wav").read_bytes())
        self.assertEqual(len(waves[100][JAPANESE]), 8654)

    def test_form_record_and_no_manifest(self):
        dialogs = resource_entries(self.pe, RT_DIALOG)
        self.assertIn("TMAINFORM", dialogs)
        data = next(iter(dialogs["TMAINFORM"].values()))
        version, signature = struct.unpack_from("<HH", data)
        self.assertEqual((version, signature), (1, 0xFFFF), "an extended dialog template")
        style = struct.unpack_from("<I", data, 12)[0]
        controls = struct.unpack_from("<H", data, 16)[0]
        self.assertEqual(controls, 0)
        self.assertFalse(style & 0x10000000, "not visible")
        self.assertFalse(style & 0x00040000, "not resizable")
        self.assertTrue(style & 0x00080000, "system menu")
        self.assertFalse(style & 0x00030000, "no minimise or maximise box")
        texts = data[26:].decode("utf-16-le", errors="replace")
        self.assertIn("Velkutra", texts)
        self.assertIn("ＭＳ Ｐゴシック", texts)
        self.assertEqual(resource_entries(self.pe, RT_MANIFEST), {})


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--imports", required=True)
    options, rest = parser.parse_known_args()
    IMPORTS = options.imports
    PROGRAM = os.path.abspath(options.program)
    unittest.main(argv=[sys.argv[0], "-v", *rest])
