"""Readers of the Windows file formats the suite checks, from their published layouts: COFF
archives (import libraries), shell links (.lnk) and the header of an NSIS setup program."""
import dataclasses
import lzma
import struct


# --- COFF archives ---------------------------------------------------------------------------

@dataclasses.dataclass
class CoffMember:
    name: str
    machine: int
    sections: dict      # section name -> raw data
    defined: list       # external symbols defined in a section


@dataclasses.dataclass
class CoffArchive:
    linker_symbols: list    # the names of the first linker member ("/")
    members: list


def _coff_object(name, data):
    machine, count, _, symbols_at, symbol_count, optional, _ = struct.unpack_from("<HHIIIHH", data, 0)
    strings_at = symbols_at + 18 * symbol_count

    def long_name(raw):
        if raw[:4] == b"\0\0\0\0":
            (offset,) = struct.unpack_from("<I", raw, 4)
            end = data.index(b"\0", strings_at + offset)
            return data[strings_at + offset:end].decode("ascii")
        return raw.rstrip(b"\0").decode("ascii")

    sections = {}
    for i in range(count):
        header = data[20 + optional + 40 * i:20 + optional + 40 * (i + 1)]
        size, at = struct.unpack_from("<II", header, 16)
        sections[header[:8].rstrip(b"\0").decode("ascii")] = data[at:at + size] if at else b""
    defined = []
    i = 0
    while i < symbol_count:
        raw = data[symbols_at + 18 * i:symbols_at + 18 * (i + 1)]
        _, section, _, storage, aux = struct.unpack_from("<IhHBB", raw, 8)
        if storage == 2 and section > 0:    # IMAGE_SYM_CLASS_EXTERNAL, defined here
            defined.append(long_name(raw[:8]))
        i += 1 + aux
    return CoffMember(name, machine, sections, defined)


def coff_archive(data):
    """The members of an archive ("!<arch>" with COFF objects), and the symbol index."""
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an archive")
    at = 8
    long_names = b""
    linker_symbols = None
    members = []
    while at + 60 <= len(data):
        header = data[at:at + 60]
        if header[58:60] != b"`\n":
            raise ValueError(f"bad member header at {at}")
        name = header[:16].decode("ascii").rstrip()
        size = int(header[48:58].decode("ascii"))
        body = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if name == "/" and linker_symbols is None:
            (count,) = struct.unpack_from(">I", body, 0)
            linker_symbols = body[4 + 4 * count:].split(b"\0")[:count]
            linker_symbols = [s.decode("ascii") for s in linker_symbols]
        elif name == "/":
            continue                    # the second linker member of Microsoft's archives
        elif name == "//":
            long_names = body
        else:
            if name.startswith("/"):
                offset = int(name[1:])
                name = long_names[offset:long_names.index(b"/\n", offset)].decode("ascii")
            members.append(_coff_object(name.rstrip("/"), body))
    return CoffArchive(linker_symbols or [], members)


# --- shell links -----------------------------------------------------------------------------

@dataclasses.dataclass
class ShellLink:
    target: str
    arguments: str
    working_dir: str
    icon: str


def shell_link(data):
    """The target, arguments, working folder and icon of a .lnk file."""
    (header_size,) = struct.unpack_from("<I", data, 0)
    if header_size != 0x4C:
        raise ValueError("not a shell link")
    (flags,) = struct.unpack_from("<I", data, 20)
    at = 0x4C
    if flags & 0x1:                     # HasLinkTargetIDList
        (size,) = struct.unpack_from("<H", data, at)
        at += 2 + size
    target = ""
    if flags & 0x2:                     # HasLinkInfo
        size, _, info_flags, _, base_at = struct.unpack_from("<IIIII", data, at)
        if info_flags & 0x1:            # VolumeIDAndLocalBasePath
            start = at + base_at
            target = data[start:data.index(b"\0", start)].decode("latin-1")
        at += size
    unicode = bool(flags & 0x80)
    strings = {}
    for bit, key in ((0x4, "name"), (0x8, "relative"), (0x10, "working_dir"), (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            (count,) = struct.unpack_from("<H", data, at)
            at += 2
            width = 2 if unicode else 1
            # Wine counts the terminating NUL that the format leaves out.
            text = data[at:at + count * width].decode("utf-16-le" if unicode else "latin-1")
            strings[key] = text.rstrip("\0")
            at += count * width
    return ShellLink(target, strings.get("arguments", ""), strings.get("working_dir", ""), strings.get("icon", ""))


# --- NSIS setup programs -----------------------------------------------------------------------

PAGE_LICENSE, PAGE_COMPONENTS, PAGE_DIRECTORY, PAGE_INSTFILES, PAGE_UNINSTALL, PAGE_COMPLETED, PAGE_CUSTOM = range(7)


@dataclasses.dataclass
class NsisPage:
    kind: int
    next_button: int    # the string of its Next button (negative: a language string)
    parameters: tuple   # the page's five parameters: for a licence page the second is its text


class NsisHeader:
    """The installer's header block: its pages and string table (Unicode setup programs)."""

    def __init__(self, data):
        at = data.find(b"\xef\xbe\xad\xdeNullsoftInst")
        if at < 4:
            raise ValueError("no NSIS first header")
        at -= 4
        _, _, header_size, _ = struct.unpack_from("<I16sII", data, at)
        (stored,) = struct.unpack_from("<I", data, at + 28)
        chunk = data[at + 32:at + 32 + (stored & 0x7FFFFFFF)]
        if stored & 0x80000000:         # compressed on its own (not solid): LZMA properties, stream
            properties = chunk[0]
            (dictionary,) = struct.unpack_from("<I", chunk, 1)
            lzma1 = {"id": lzma.FILTER_LZMA1, "dict_size": dictionary, "lc": properties % 9,
                     "lp": properties // 9 % 5, "pb": properties // 45}
            chunk = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[lzma1]).decompress(chunk[5:], header_size)
        self.header = chunk[:header_size]
        blocks = [struct.unpack_from("<II", self.header, 4 + 8 * i) for i in range(8)]
        pages_at, page_count = blocks[0]
        self.strings_at = blocks[3][0]
        self.pages = []
        for i in range(page_count):
            fields = struct.unpack_from("<16i", self.header, pages_at + 64 * i)
            self.pages.append(NsisPage(fields[1], fields[8], fields[11:16]))

    def string(self, offset):
        """A string of the table (offset in characters); special codes are left in place."""
        start = self.strings_at + 2 * offset
        end = start
        while self.header[end:end + 2] != b"\0\0":
            end += 2
        return self.header[start:end].decode("utf-16-le")

    def licence_text(self, page):
        """The text of a licence page, without its leading format character."""
        text = self.string(page.parameters[1])
        return text[1:] if text and ord(text[0]) < 0x20 else text
