#!/usr/bin/python3
"""Writes the committed workbook fixtures of the ingestion tests.

Run with Debian's python3 (python3-openpyxl, python3-xlsxwriter):
    /usr/bin/python3 ingest/testdata/make_fixtures.py
The exceljs-written fixture comes from make_exceljs.js (see README.md).
"""
import io
import os
import re
import struct
import zipfile

import openpyxl
from openpyxl.styles import Font, PatternFill
import xlsxwriter

HERE = os.path.dirname(os.path.abspath(__file__))
RED = Font(color="FFFF0000")
YELLOW = PatternFill(fill_type="solid", fgColor="FFFFFF00")


def path(name):
    return os.path.join(HERE, name)


def openpyxl_deviation():
    """A consumption deviation report: header words, combined cells, a
    repeated header word, the month across two cells of row 2."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Deviation"
    ws["A1"] = "CONSUMPTION DEVIATION REPORT"
    ws["B2"] = "MARCH"
    ws["C2"] = 2025
    for col, text in zip("ABCJKL", ["Seq Meter", "Meter Serv", "Rt", "DEV%", "New Reading", "Reason"]):
        ws[f"{col}4"] = text
    rows = [
        ("12 ABC", "45678 0123", 5, 1234, 5),
        ("13 AB12345", "0123", 5, "4521/07", None),
        ("14 XY1", "0456", 5, "meter broken", 3),
        ("15 QQ9", "0789", 5, "1234 code 5", None),
        ("16 ZZ1", "0789", 5, "990 reason=4", 11),
        ("17 ZZ2", "789", 5, "1 234", "Code 7"),
        ("18 QQ", "0111", 9, "Reason", None),
        ("19 RR1", "0222", 4, 12.5, "05"),
        ("20 RR2", "0333", 4, "\u00a0812.\u00a0", 123),
    ]
    for i, (a, b, c, k, l) in enumerate(rows, start=5):
        ws[f"A{i}"], ws[f"B{i}"], ws[f"C{i}"], ws[f"K{i}"] = a, b, c, k
        if l is not None:
            ws[f"L{i}"] = l
    ws["A15"] = "AB12345"
    ws["K15"] = 99
    wb.save(path("openpyxl-deviation.xlsx"))


def xlsxwriter_interim():
    """An interim readings report without header words: red-font readings
    right of the report, a yellow reason column; month from the file name."""
    wb = xlsxwriter.Workbook(path("xlsxwriter-interim-202411.xlsx"))
    ws = wb.add_worksheet("Interim")
    red = wb.add_format({"font_color": "#FF0000"})
    yellow = wb.add_format({"bg_color": "#FFFF00", "pattern": 1})
    ws.write("A1", "INTERIM READ LIST")
    ws.write("A3", "Account Number")
    ws.write("B3", "Meter")
    ws.write("C3", "Service")
    ws.write("D3", "Workload")
    data = [
        ("1001", "M-100", "101", 700, "3"),
        ("1002", "M-200", "0102", 801, "12"),
        ("1003", "M-300", "103", "gone", None),
        ("1004", "", "104", 950, "4"),
    ]
    for i, (acct, meter, serv, reading, reason) in enumerate(data, start=4):
        ws.write_string(f"A{i}", acct)
        if meter:
            ws.write_string(f"B{i}", meter)
        ws.write_string(f"C{i}", serv)
        ws.write(f"K{i}", reading, red)
        ws.write_number(f"L{i}", 1)  # a numeric column that is not red
        if reason:
            ws.write_string(f"M{i}", reason, yellow)
    ws.write_string("D8", "Workload")
    ws.write_string("E8", "0250")
    ws.write("K8", 333, red)
    wb.close()


def openpyxl_numeric():
    """Numeric detection with the month from a date typed as text, and a
    second sheet with nothing to read."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Numbers"
    ws["C1"] = "printed 2025/3/15"
    ws["A3"], ws["B3"], ws["C3"], ws["K3"], ws["L3"] = "7 MX1", "0555", 5, 4100, 2
    ws["A4"], ws["B4"], ws["C4"], ws["K4"], ws["L4"] = "8 MX2", "0555", 5, 4200.75, 21
    wb.create_sheet("Notes")["A1"] = "nothing here"
    wb.save(path("openpyxl-numeric.xlsx"))


# ---- hand-made packages --------------------------------------------------

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
STRICT_MAIN = "http://purl.oclc.org/ooxml/spreadsheetml/main"
STRICT_REL = "http://purl.oclc.org/ooxml/officeDocument/relationships"
PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"

CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
    'package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>'
)


def workbook_xml(names, ns=MAIN, rel=REL, prefix=""):
    p = prefix + ":" if prefix else ""
    x = f' xmlns{":" + prefix if prefix else ""}="{ns}"'
    sheets = "".join(
        f'<{p}sheet name="{n}" sheetId="{i}" r:id="rId{i}"/>' for i, n in enumerate(names, 1))
    return f'<?xml version="1.0"?><{p}workbook{x} xmlns:r="{rel}"><{p}sheets>{sheets}</{p}sheets></{p}workbook>'


def rels_xml(targets):
    rs = "".join(
        f'<Relationship Id="rId{i}" Type="{REL}/worksheet" Target="{t}"/>'
        for i, t in enumerate(targets, 1))
    return f'<?xml version="1.0"?><Relationships xmlns="{PKG_REL}">{rs}</Relationships>'


def write_zip(name, parts, **kw):
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as z:
        for part, data in parts:
            z.writestr(part, data)


# A deviation sheet shared by several packages: new reading in K, reason in L.
def report_rows(cell):
    return (
        f'<row r="1">{cell("A1", "CONSUMPTION DEVIATION REPORT")}</row>'
        f'<row r="3">{cell("K3", "New Reading")}{cell("L3", "Reason")}</row>'
        f'<row r="4">{cell("A4", "12 ABC")}{cell("B4", "45678 0123")}{cell("C4", "5")}'
        f'{cell("K4", "1500")}{cell("L4", "7")}</row>'
    )


def strict():
    """Strict Open XML namespaces with prefixes, absolute relationship
    targets, shared strings with rich-text and phonetic runs."""
    sst = (
        f'<x:sst xmlns:x="{STRICT_MAIN}">'
        '<x:si><x:t>CONSUMPTION DEVIATION REPORT</x:t></x:si>'
        '<x:si><x:r><x:t>New </x:t></x:r><x:r><x:rPr><x:b/></x:rPr><x:t>Reading</x:t></x:r></x:si>'
        '<x:si><x:t>Reason</x:t><x:rPh sb="0" eb="1"><x:t>IGNORED</x:t></x:rPh></x:si>'
        '<x:si><x:t>12 ABC</x:t></x:si><x:si><x:t>45678 0123</x:t></x:si>'
        '</x:sst>')
    styles = (
        f'<x:styleSheet xmlns:x="{STRICT_MAIN}"><x:fonts count="2"><x:font/><x:font>'
        '<x:color x:rgb="FFFF0000"/></x:font></x:fonts><x:fills count="1"><x:fill/></x:fills>'
        '<x:cellXfs count="2"><x:xf x:fontId="0" x:fillId="0"/><x:xf x:fontId="1" x:fillId="0"/>'
        '</x:cellXfs></x:styleSheet>')
    sheet = (
        f'<x:worksheet xmlns:x="{STRICT_MAIN}"><x:dimension ref="A1:XFD1048576"/><x:sheetData>'
        '<x:row x:r="1"><x:c x:r="A1" x:t="s"><x:v>0</x:v></x:c></x:row>'
        '<x:row x:r="3"><x:c x:r="K3" x:t="s"><x:v>1</x:v></x:c><x:c x:r="L3" x:t="s"><x:v>2</x:v></x:c></x:row>'
        '<x:row x:r="4"><x:c x:r="A4" x:t="s"><x:v>3</x:v></x:c><x:c x:r="B4" x:t="s"><x:v>4</x:v></x:c>'
        '<x:c x:r="C4"><x:v>5</x:v></x:c><x:c x:r="K4" x:s="1"><x:v>1500</x:v></x:c>'
        '<x:c x:r="L4"><x:v>7</x:v></x:c></x:row>'
        '</x:sheetData></x:worksheet>')
    wb = (f'<x:workbook xmlns:x="{STRICT_MAIN}" xmlns:r="{STRICT_REL}"><x:sheets>'
          '<x:sheet name="Strict" sheetId="1" r:id="rId1"/></x:sheets></x:workbook>')
    write_zip("strict-namespaces.xlsx", [
        ("[Content_Types].xml", CONTENT_TYPES),
        ("xl/workbook.xml", wb),
        ("xl/_rels/workbook.xml.rels", rels_xml(["/xl/worksheets/sheet1.xml"])),
        ("xl/sharedStrings.xml", sst),
        ("xl/styles.xml", styles),
        ("xl/worksheets/sheet1.xml", sheet),
    ])


def inline_no_refs():
    """No shared-strings part, inline strings (one in runs), rows and cells
    without "r", a bogus huge dimension, indexed colours, no relationships
    part; written with data descriptors and zip64 records."""
    styles = (
        f'<styleSheet xmlns="{MAIN}"><fonts count="2"><font/><font><color indexed="10"/></font>'
        '</fonts><fills count="3"><fill><patternFill patternType="none"/></fill><fill>'
        '<patternFill patternType="gray125"/></fill><fill><patternFill patternType="solid">'
        '<fgColor indexed="13"/></patternFill></fill></fills><cellXfs count="3">'
        '<xf fontId="0" fillId="0"/><xf fontId="1" fillId="0"/><xf fontId="0" fillId="2"/>'
        '</cellXfs></styleSheet>')

    def c(ref, text, style=None):
        s = f' s="{style}"' if style is not None else ""
        r = f' r="{ref}"' if ref else ""
        return f'<c{r} t="inlineStr"{s}><is><t>{text}</t></is></c>'

    blank = "".join(c("", "") for _ in range(10))
    sheet = (
        f'<worksheet xmlns="{MAIN}"><dimension ref="A1:XFD1048576"/><sheetData>'
        f'<row><c t="inlineStr"><is><r><t>NEW </t></r><r><t>READ</t></r></is></c></row>'
        '<row/>'
        f'<row>{c("A", "1 BQ7")}{c("B", "0640")}{c("C", "5")}{c("K", "2200", 1)}{c("M", "08", 2)}</row>'
        f'<row>{c("A", "2 BQ8")}{c("B", "0640")}{c("C", "5")}{c("K", "2300", 1)}{c("M", "9", 2)}</row>'
        f'<row>{c("A", "3 BQ9")}{c("B", "0640")}{c("C", "5")}{c("K", "x", 1)}</row>'
        '</sheetData></worksheet>')
    del blank
    buf = io.BytesIO()
    # Writing to a stream that cannot seek makes zipfile use data descriptors.
    class Unseekable(io.RawIOBase):
        def __init__(self, sink):
            self.sink = sink
        def writable(self):
            return True
        def write(self, b):
            return self.sink.write(b)
    with zipfile.ZipFile(Unseekable(buf), "w", zipfile.ZIP_DEFLATED) as z:
        for part, data in [("[Content_Types].xml", CONTENT_TYPES),
                           ("xl/workbook.xml", workbook_xml(["Inline"])),
                           ("xl/styles.xml", styles),
                           ("xl/worksheets/sheet1.xml", sheet)]:
            with z.open(part, "w", force_zip64=True) as f:
                f.write(data.encode())
    open(path("inline-descriptors-zip64.xlsx"), "wb").write(buf.getvalue())


def broken():
    """Packages that must fail with the reader's error texts."""
    open(path("not-a-zip.xlsx"), "wb").write(b"PK\x03\x04 this is only the start of a zip\n")
    write_zip("malformed-sheet.xlsx", [
        ("xl/workbook.xml", workbook_xml(["Broken"])),
        ("xl/_rels/workbook.xml.rels", rels_xml(["worksheets/sheet1.xml"])),
        ("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1">'
                                     '<v>1</v></row></sheetData></worksheet>'),
    ])
    write_zip("missing-sheets.xlsx", [
        ("xl/workbook.xml", workbook_xml(["Gone"])),
        ("xl/_rels/workbook.xml.rels", rels_xml(["worksheets/nowhere.xml"])),
    ])
    bomb = (
        '<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY a "aaaaaaaaaaaaaaaa">'
        + "".join(f'<!ENTITY {n} "{("&" + p + ";") * 16}">' for p, n in zip("abcdefgh", "bcdefghi"))
        + f']><worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&i;</t>'
        '</is></c></row></sheetData></worksheet>')
    write_zip("entity-bomb.xlsx", [
        ("xl/workbook.xml", workbook_xml(["Laughs"])),
        ("xl/worksheets/sheet1.xml", bomb),
    ])
    external = (
        '<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
        f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&x;</t>'
        '</is></c></row></sheetData></worksheet>')
    write_zip("external-entity.xlsx", [
        ("xl/workbook.xml", workbook_xml(["Outside"])),
        ("xl/worksheets/sheet1.xml", external),
    ])


def zip_bomb():
    """A sheet part of 300 MiB of spaces (about 300 KiB deflated) whose
    headers claim 1 KiB: the reader must stop at its limit while inflating."""
    size = 300 * 1024 * 1024
    head = f'<worksheet xmlns="{MAIN}"><sheetData>'.encode()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("xl/workbook.xml", workbook_xml(["Bomb"]))
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=False) as f:
            f.write(head)
            chunk = b" " * (1 << 20)
            for _ in range(size // len(chunk)):
                f.write(chunk)
            f.write(b"</sheetData></worksheet>")
    data = bytearray(buf.getvalue())
    # Lie about the inflated size in the local and central headers.
    pos = 0
    while True:
        pos = data.find(b"PK\x03\x04", pos)
        if pos < 0:
            break
        name_len = struct.unpack_from("<H", data, pos + 26)[0]
        if data[pos + 30:pos + 30 + name_len].endswith(b"sheet1.xml"):
            struct.pack_into("<I", data, pos + 22, 1024)
        pos += 4
    pos = 0
    while True:
        pos = data.find(b"PK\x01\x02", pos)
        if pos < 0:
            break
        name_len = struct.unpack_from("<H", data, pos + 28)[0]
        if data[pos + 46:pos + 46 + name_len].endswith(b"sheet1.xml"):
            struct.pack_into("<I", data, pos + 24, 1024)
        pos += 4
    open(path("zip-bomb.xlsx"), "wb").write(bytes(data))


# ---- what a clerk typed or hid -------------------------------------------

def clerk_report(ws, rows, first=5):
    """A deviation report for March 2025: header words in K4 and L4, one
    reading per row from row `first`; rows: (meter, reading, reason)."""
    ws["A1"] = "CONSUMPTION DEVIATION REPORT"
    ws["B2"] = "MARCH"
    ws["C2"] = 2025
    ws["K4"] = "New Reading"
    ws["L4"] = "Reason"
    for i, (meter, reading, reason) in enumerate(rows, start=first):
        ws[f"A{i}"] = f"{i} {meter}"
        ws[f"B{i}"] = "0123"
        ws[f"C{i}"] = 5
        ws[f"K{i}"] = reading
        if reason is not None:
            ws[f"L{i}"] = reason


def rewrite_part(name, part, change):
    """Rewrites one part of a committed package through change(text)."""
    with zipfile.ZipFile(path(name)) as z:
        parts = [(i.filename, z.read(i.filename)) for i in z.infolist()]
    write_zip(name, [(n, change(d.decode()) if n == part else d) for n, d in parts])


def lie_about_size(data, suffix, size):
    """Sets the inflated size that the local and central headers of the
    entry whose name ends in suffix declare."""
    data = bytearray(data)
    for magic, name_at, size_at, head in ((b"PK\x03\x04", 26, 22, 30), (b"PK\x01\x02", 28, 24, 46)):
        pos = 0
        while (pos := data.find(magic, pos)) >= 0:
            name_len = struct.unpack_from("<H", data, pos + name_at)[0]
            if data[pos + head:pos + head + name_len].endswith(suffix.encode()):
                struct.pack_into("<I", data, pos + size_at, size)
            pos += 4
    return bytes(data)


def hidden_rows():
    """Five readings of which the clerk hid three rows."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Readings"
    clerk_report(ws, [("HR1", 1001, 1), ("HR2", 1002, 2), ("HR3", 1003, 3), ("HR4", 1004, 4),
                      ("HR5", 1005, 5)])
    for r in (6, 7, 9):
        ws.row_dimensions[r].hidden = True
    wb.save(path("hidden-rows.xlsx"))


def hidden_sheets():
    """A visible sheet, an old month kept hidden and a very hidden scratch
    sheet, each with readings."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "March"
    clerk_report(ws, [("HS1", 2001, 1)])
    old = wb.create_sheet("February")
    clerk_report(old, [("HS2", 2002, 2), ("HS3", 2003, 3)])
    old.sheet_state = "hidden"
    scratch = wb.create_sheet("Scratch")
    clerk_report(scratch, [("HS4", 2004, 4)])
    scratch.sheet_state = "veryHidden"
    wb.save(path("hidden-sheets.xlsx"))


def unsaved_formula():
    """A reading typed as a formula in a workbook never opened in Excel:
    the formula is there, its value is not."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Readings"
    clerk_report(ws, [("UF1", 3001, 1), ("UF2", "=3000+2", 2), ("UF3", 3003, 3)])
    wb.save(path("unsaved-formula.xlsx"))


def without_references():
    """Four readings, once with cell and row references and once without:
    every row and cell written in order, gaps as empty elements."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Readings"
    clerk_report(ws, [("NR1", 4001, 1), ("NR2", 4002, 2), ("NR3", 4003, 3), ("NR4", 4004, 4)])
    wb.save(path("with-references.xlsx"))
    wb.save(path("without-references.xlsx"))

    def strip(xml):
        def row(m):
            cells = re.findall(r'<c r="([A-Z]+)\d+"(.*?)(?:/>|>(.*?)</c>)', m.group(2))
            out, col = [], 0
            for ref, attrs, body in cells:
                at = openpyxl.utils.column_index_from_string(ref)
                out += ["<c/>"] * (at - col - 1)
                out.append(f"<c{attrs}>{body}</c>")
                col = at
            return int(m.group(1)), "<row>" + "".join(out) + "</row>"
        rows = [row(m) for m in re.finditer(r'<row r="(\d+)"[^>]*>(.*?)</row>', xml)]
        data, last = [], 0
        for n, text in rows:
            data += ["<row/>"] * (n - last - 1)
            data.append(text)
            last = n
        return re.sub(r"<sheetData>.*</sheetData>", "<sheetData>" + "".join(data) + "</sheetData>",
                      xml)

    rewrite_part("without-references.xlsx", "xl/worksheets/sheet1.xml", strip)


def date1904_extension():
    """The 1904 date system with Excel's extension element after the main
    one; the reading cell holds a date (typed 4/12)."""
    import datetime
    wb = openpyxl.Workbook()
    wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    ws = wb.active
    ws.title = "Readings"
    clerk_report(ws, [("DT1", datetime.datetime(2025, 4, 12), 1), ("DT2", 5002, 2)])
    ws["K5"].number_format = "d-mmm"
    wb.save(path("date1904-extension.xlsx"))
    ext = ('<extLst><ext uri="{140A7094-0E35-4892-8432-C4D2E57EDEB5}" '
           'xmlns:x15="http://schemas.microsoft.com/office/spreadsheetml/2010/11/main">'
           '<x15:workbookPr chartTrackingRefBase="1"/></ext></extLst></workbook>')
    rewrite_part("date1904-extension.xlsx", "xl/workbook.xml",
                 lambda x: x.replace("</workbook>", ext))


def damaged_relationships():
    """The workbook's relationships part inflates 2 bytes past the size its
    headers declare."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Readings"
    clerk_report(ws, [("DR1", 6001, 1)])
    buf = io.BytesIO()
    wb.save(buf)
    with zipfile.ZipFile(buf) as z:
        size = z.getinfo("xl/_rels/workbook.xml.rels").file_size
    open(path("damaged-relationships.xlsx"), "wb").write(
        lie_about_size(buf.getvalue(), "xl/_rels/workbook.xml.rels", size - 2))


def duplicate_part():
    """A damaged package holding the sheet part twice, with different
    readings."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Readings"
    clerk_report(ws, [("DP1", 7001, 1)])
    buf = io.BytesIO()
    wb.save(buf)
    with zipfile.ZipFile(buf) as z:
        parts = [(i.filename, z.read(i.filename)) for i in z.infolist()]
    sheet = dict(parts)["xl/worksheets/sheet1.xml"].decode()
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the duplicate name is the point
        write_zip("duplicate-part.xlsx",
                  parts + [("xl/worksheets/sheet1.xml", sheet.replace("7001", "7999"))])


def compound_file(name, streams):
    """An Office compound file (512-byte sectors) holding the given
    streams, each padded to whole sectors of at least 4096 bytes so none
    lies in the mini stream."""
    sector = 512
    end, free, fat_sect = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD
    fat = [fat_sect, end]  # sector 0 the FAT, sector 1 the directory
    entries, body = [], b""
    for stream_name, data in streams:
        data = data.ljust(max(4096, -(-len(data) // sector) * sector), b"\0")
        start = len(fat)
        n = len(data) // sector
        fat += [start + i + 1 for i in range(n - 1)] + [end]
        entries.append((stream_name, 2, start, len(data)))
        body += data
    fat += [free] * (sector // 4 - len(fat))

    def entry(ename, kind, start, size, child=free, right=free):
        n = ename.encode("utf-16-le") + b"\0\0"
        return (n.ljust(64, b"\0") + struct.pack("<HBB", len(n), kind, 1) +
                struct.pack("<III", free, right, child) + b"\0" * 36 +
                struct.pack("<IQ", start, size))

    # The streams hang off the root as a chain of right siblings.
    dirs = entry("Root Entry", 5, end, 0, child=1 if entries else free)
    for i, (ename, kind, start, size) in enumerate(entries):
        dirs += entry(ename, kind, start, size, right=i + 2 if i + 1 < len(entries) else free)
    dirs = dirs.ljust(sector, b"\0")
    assert len(dirs) == sector and len(fat) == sector // 4
    header = (b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + b"\0" * 16 +
              struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6 +
              struct.pack("<IIIIIIII", 0, 1, 1, 0, 4096, end, 0, end) +
              struct.pack("<II", 0, 0) + struct.pack("<I", free) * 108)
    assert len(header) == sector
    open(path(name), "wb").write(header + struct.pack("<%dI" % len(fat), *fat) + dirs + body)


def compound_files():
    """An old-format workbook renamed .xlsx, and a password-protected
    workbook, both Office compound files."""
    bof = struct.pack("<HHHHII", 0x0809, 16, 0x0600, 0x0005, 0, 0)
    compound_file("legacy-format.xlsx", [("Workbook", bof)])
    compound_file("password-protected.xlsx",
                  [("EncryptionInfo", b"\x04\0\x04\0"), ("EncryptedPackage", b"\0" * 8)])


if __name__ == "__main__":
    openpyxl_deviation()
    xlsxwriter_interim()
    openpyxl_numeric()
    strict()
    inline_no_refs()
    broken()
    zip_bomb()
    hidden_rows()
    hidden_sheets()
    unsaved_formula()
    without_references()
    date1904_extension()
    damaged_relationships()
    duplicate_part()
    compound_files()
