#!/usr/bin/env python3
"""Compiles the automation subset of an IDL file for the Linux platform layer.

    zantrel_tlbgen.py IDL --tlb OUT.tlb --frames OUT.inc --header NAME.h

Writes
  * the type library in the platform layer's text format (read by LoadTypeLibEx), and
  * the call-frame adapters of every interface of the library: a proxy class that hands
    each call's arguments to the layer's marshaler, an invoker that calls the real object
    from a frame, and a check that the C++ declaration's vtable slots and the identifiers
    agree with the IDL.

The subset: one library block holding records (typedef [uuid] struct), interfaces derived
from IUnknown whose methods return HRESULT, and coclasses.  Parameter types: LONG, double,
BSTR, SAFEARRAY(LONG | double | record), each by value or behind one pointer.
"""

import argparse
import re
import sys


class IdlError(Exception):
    pass


SCALARS = {"LONG": ("i4", "LONG", 4), "long": ("i4", "LONG", 4), "double": ("r8", "DOUBLE", 8),
           "DOUBLE": ("r8", "DOUBLE", 8), "BSTR": ("bstr", "BSTR", None)}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def parse_attributes(text):
    """'uuid(X), version(1.0), helpstring("t"), oleautomation' -> dict"""
    attrs = {}
    for m in re.finditer(r'(\w+)\s*(?:\(\s*("(?:[^"\\]|\\.)*"|[^)]*)\s*\))?', text):
        name, value = m.group(1), m.group(2)
        if value is not None and value.startswith('"'):
            value = value[1:-1]
        attrs[name] = value.strip() if value is not None else True
    return attrs


def find_block(text, start):
    """Index just past the brace block that opens at or after start."""
    open_at = text.index("{", start)
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return open_at, i
    raise IdlError("unbalanced braces")


def parse_type(text, records):
    """'SAFEARRAY(SpectrumEntry)*' -> (wire, cxx)"""
    text = text.strip()
    pointer = text.endswith("*")
    base = text[:-1].strip() if pointer else text
    m = re.fullmatch(r"SAFEARRAY\s*\(\s*(\w+)\s*\)", base)
    if m:
        element = m.group(1)
        if element in records:
            wire = "sa(record %s)" % records[element]["uuid"]
        elif element in SCALARS and SCALARS[element][0] != "bstr":
            wire = "sa(%s)" % SCALARS[element][0]
        else:
            raise IdlError("unsupported array element type " + element)
        cxx = "SAFEARRAY*"
    elif base in SCALARS:
        wire, cxx = SCALARS[base][0], SCALARS[base][1]
    else:
        raise IdlError("unsupported parameter type " + text)
    if pointer:
        wire += "*"
        cxx += "*"
    return wire, cxx


def parse_library(text):
    m = re.search(r"\[([^\]]*)\]\s*library\s+(\w+)", text)
    if not m:
        raise IdlError("no library block")
    lib = {"attrs": parse_attributes(m.group(1)), "name": m.group(2), "records": [], "interfaces": [],
           "coclasses": []}
    begin, end = find_block(text, m.end())
    body = text[begin + 1:end]
    records = {}
    for rm in re.finditer(r"typedef\s*\[([^\]]*)\]\s*struct\s+(\w+)\s*\{([^}]*)\}\s*(\w+)\s*;", body):
        attrs = parse_attributes(rm.group(1))
        if "uuid" not in attrs:
            raise IdlError("record %s has no uuid" % rm.group(2))
        fields = []
        for fm in re.finditer(r"(\w+)\s+(\w+)\s*;", rm.group(3)):
            # Records hold 32-bit words only: they lie alike in 32-bit and 64-bit processes.
            if fm.group(1) not in SCALARS or SCALARS[fm.group(1)][0] != "i4":
                raise IdlError("unsupported field type " + fm.group(1))
            fields.append((fm.group(2), SCALARS[fm.group(1)][0], SCALARS[fm.group(1)][2]))
        size = 4 * len(fields)
        record = {"name": rm.group(4), "uuid": attrs["uuid"].upper(), "fields": fields, "size": size}
        records[record["name"]] = record
        lib["records"].append(record)
    for im in re.finditer(r"\[([^\]]*)\]\s*interface\s+(\w+)\s*:\s*(\w+)\s*\{", body):
        attrs = parse_attributes(im.group(1))
        if im.group(3) != "IUnknown":
            raise IdlError("interface %s must derive from IUnknown" % im.group(2))
        ib, ie = find_block(body, im.end() - 1)
        methods = []
        for mm in re.finditer(r"HRESULT\s+(\w+)\s*\(([^)]*(?:\([^)]*\)[^)]*)*)\)\s*;", body[ib + 1:ie]):
            params = []
            arglist = mm.group(2).strip()
            if arglist and arglist != "void":
                for pm in re.finditer(r"\[([^\]]*)\]\s*([^,\[]+?)\s+(\w+)\s*(?:,|$)", arglist):
                    pattrs = parse_attributes(pm.group(1))
                    direction = ("in" if "in" in pattrs else "") + ("out" if "out" in pattrs else "")
                    if direction not in ("in", "out", "inout"):
                        raise IdlError("parameter %s has no direction" % pm.group(3))
                    wire, cxx = parse_type(pm.group(2), records)
                    if "out" in direction and not wire.endswith("*"):
                        raise IdlError("[out] parameter %s is not a pointer" % pm.group(3))
                    params.append({"name": pm.group(3), "dir": direction, "wire": wire, "cxx": cxx})
            methods.append({"name": mm.group(1), "slot": 3 + len(methods), "params": params})
        lib["interfaces"].append({"name": im.group(2), "uuid": attrs["uuid"].upper(), "attrs": attrs,
                                  "methods": methods})
    for cm in re.finditer(r"\[([^\]]*)\]\s*coclass\s+(\w+)\s*\{([^}]*)\}", body):
        attrs = parse_attributes(cm.group(1))
        members = re.findall(r"(\[[^\]]*\])?\s*interface\s+(\w+)\s*;", cm.group(3))
        lib["coclasses"].append({"name": cm.group(2), "uuid": attrs["uuid"].upper(), "attrs": attrs,
                                 "interfaces": [(name, "default" in flags) for flags, name in members]})
    return lib


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_tlb(lib):
    attrs = lib["attrs"]
    major, _, minor = attrs.get("version", "1.0").partition(".")
    out = ["zwin-typelib 1",
           "library {%s} %d.%d %d %s %s" % (attrs["uuid"].upper(), int(major), int(minor or 0),
                                            int(attrs.get("lcid", "0"), 0), lib["name"],
                                            quote(attrs.get("helpstring", "")))]
    for r in lib["records"]:
        out.append("record {%s} %s %d %d" % (r["uuid"], r["name"], r["size"], len(r["fields"])))
        out += ["field %s %s" % (name, wire) for name, wire, _ in r["fields"]]
    for i in lib["interfaces"]:
        flags = "oleautomation" if "oleautomation" in i["attrs"] or "dual" in i["attrs"] else "none"
        out.append("interface {%s} %s IUnknown %s %d %s" % (i["uuid"], i["name"], flags, len(i["methods"]),
                                                           quote(i["attrs"].get("helpstring", ""))))
        for m in i["methods"]:
            out.append("method %d %s %d" % (m["slot"], m["name"], len(m["params"])))
            out += ["param %s %s %s" % (p["dir"], p["wire"].replace(" ", ":"), p["name"]) for p in m["params"]]
    for c in lib["coclasses"]:
        out.append("coclass {%s} %s %d %s" % (c["uuid"], c["name"], len(c["interfaces"]),
                                            quote(c["attrs"].get("helpstring", ""))))
        out += ["implements %s %s" % (name, "default" if default else "none") for name, default in c["interfaces"]]
    out.append("end")
    return "\n".join(out) + "\n"


def guid_initialiser(text):
    h = text.replace("-", "")
    d4 = ", ".join("0x" + h[16 + 2 * k:18 + 2 * k] for k in range(8))
    return "{0x%s, 0x%s, 0x%s, {%s}}" % (h[0:8], h[8:12], h[12:16], d4)


def signature(interface, records):
    """The interface as the adapters were generated for it, in the form the layer compares a
    loaded type library with: per method '<slot> <name>(<dir> <type>,...);', a record array's
    type carrying the record's GUID and size."""
    sizes = {r["uuid"]: r["size"] for r in records}
    methods = []
    for m in interface["methods"]:
        params = []
        for p in m["params"]:
            wire = p["wire"]
            rm = re.fullmatch(r"sa\(record (\S+)\)(\*?)", wire)
            if rm:
                wire = "sa(record:{%s}:%d)%s" % (rm.group(1), sizes[rm.group(1)], rm.group(2))
            params.append("%s %s" % (p["dir"], wire))
        methods.append("%d %s(%s);" % (m["slot"], m["name"], ",".join(params)))
    return "".join(methods)


def write_frames(lib, header):
    o = ["// Generated by interface/tools/zantrel_tlbgen.py from the IDL: do not edit.",
         "// Call-frame adapters of the interfaces for the Linux COM layer, and a check of the",
         "// C++ declaration against the IDL.",
         "#include <cstring>", "#include <string>", '#include "%s"' % header, "",
         "namespace {", ""]
    for i in lib["interfaces"]:
        n = i["name"]
        o += ["class %s_Proxy final : public %s {" % (n, n), "public:",
              "    explicit %s_Proxy(zwin::com::ProxyChannel* channel) : channel_(channel) {}" % n,
              "    virtual ~%s_Proxy() = default;" % n,
              "    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {",
              "        return channel_->QueryInterface(riid, ppv);", "    }",
              "    ULONG STDMETHODCALLTYPE AddRef() override { return channel_->AddRef(); }",
              "    ULONG STDMETHODCALLTYPE Release() override { return channel_->Release(); }"]
        for m in i["methods"]:
            args = ", ".join("%s %s" % (p["cxx"], p["name"]) for p in m["params"])
            o.append("    HRESULT STDMETHODCALLTYPE %s(%s) override {" % (m["name"], args))
            if m["params"]:
                o.append("        void* frame[] = {%s};" % ", ".join("&" + p["name"] for p in m["params"]))
                o.append("        return channel_->Call(%d, frame);" % m["slot"])
            else:
                o.append("        return channel_->Call(%d, nullptr);" % m["slot"])
            o.append("    }")
        o += ["", "private:", "    zwin::com::ProxyChannel* channel_;", "};", "",
              "IUnknown* %s_CreateProxy(zwin::com::ProxyChannel* channel) {" % n,
              "    return new %s_Proxy(channel);" % n, "}", "",
              "void %s_DestroyProxy(IUnknown* proxy) { delete static_cast<%s_Proxy*>(proxy); }" % (n, n), "",
              "HRESULT %s_Invoke(void* target, unsigned slot, void** frame) {" % n,
              "    %s* object = static_cast<%s*>(target);" % (n, n), "    switch (slot) {"]
        for m in i["methods"]:
            args = ", ".join("*static_cast<%s*>(frame[%d])" % (p["cxx"], k) for k, p in enumerate(m["params"]))
            o.append("        case %d:" % m["slot"])
            o.append("            return object->%s(%s);" % (m["name"], args))
        o += ["        default:", "            return RPC_E_INVALIDMETHOD;", "    }", "}", ""]
    o.append("const zwin::com::InterfaceFrames kFrames[] = {")
    for i in lib["interfaces"]:
        n = i["name"]
        o.append('    {&IID_%s, "%s", &%s_CreateProxy, &%s_DestroyProxy, &%s_Invoke,' % (n, n, n, n, n))
        o.append('     %s},' % quote(signature(i, lib["records"])))
    o += ["};", "",
          "// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte offset of",
          "// its slot in the vtable.",
          "template <typename Member>",
          "unsigned VtableSlot(Member member) {",
          "    uintptr_t raw;",
          "    static_assert(sizeof(member) >= sizeof(raw), \"pointer to member layout\");",
          "    std::memcpy(&raw, &member, sizeof(raw));",
          "    return static_cast<unsigned>((raw - 1) / sizeof(void*));",
          "}", "", "}  // namespace", "",
          "// Registers the adapters with the COM layer; called once, before any activation.",
          "extern \"C\" void %s_RegisterFrames() {" % lib["name"],
          "    static const bool registered = zwin::com::RegisterInterfaceFrames(kFrames, %d);" % len(lib["interfaces"]),
          "    (void)registered;", "}", "",
          "// Empty when the C++ declaration matches the IDL; otherwise what differs.",
          "std::string %s_CheckDeclaration() {" % lib["name"], "    std::string problems;",
          "    auto expect = [&](bool ok, const char* what) {",
          "        if (!ok) problems += std::string(what) + \"\\n\";", "    };"]
    o.append("    expect(LIBID_%s == GUID%s, \"LIBID_%s\");" % (lib["name"], guid_initialiser(lib["attrs"]["uuid"]),
                                                             lib["name"]))
    major, _, minor = lib["attrs"].get("version", "1.0").partition(".")
    o.append("    expect(k%sMajor == %d && k%sMinor == %d, \"k%sMajor, k%sMinor: version %d.%d\");" % (
        lib["name"], int(major), lib["name"], int(minor or 0), lib["name"], lib["name"], int(major), int(minor or 0)))
    for r in lib["records"]:
        o.append("    expect(GUID_%s == GUID%s, \"GUID_%s\");" % (r["name"], guid_initialiser(r["uuid"]), r["name"]))
        o.append("    expect(sizeof(%s) == %d, \"sizeof(%s)\");" % (r["name"], r["size"], r["name"]))
    for i in lib["interfaces"]:
        o.append("    expect(IID_%s == GUID%s, \"IID_%s\");" % (i["name"], guid_initialiser(i["uuid"]), i["name"]))
        for m in i["methods"]:
            o.append("    expect(VtableSlot(&%s::%s) == %d, \"%s::%s slot %d\");" % (
                i["name"], m["name"], m["slot"], i["name"], m["name"], m["slot"]))
    for c in lib["coclasses"]:
        o.append("    expect(CLSID_%s == GUID%s, \"CLSID_%s\");" % (c["name"], guid_initialiser(c["uuid"]), c["name"]))
    o += ["    return problems;", "}", ""]
    return "\n".join(o)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("idl")
    ap.add_argument("--tlb")
    ap.add_argument("--frames")
    ap.add_argument("--header", default="IFZantrel.h")
    args = ap.parse_args()
    try:
        with open(args.idl, encoding="utf-8") as f:
            lib = parse_library(strip_comments(f.read()))
    except (IdlError, ValueError, KeyError) as e:
        print("%s: %s" % (args.idl, e), file=sys.stderr)
        return 1
    if args.tlb:
        with open(args.tlb, "w", encoding="utf-8", newline="\n") as f:
            f.write(write_tlb(lib))
    if args.frames:
        with open(args.frames, "w", encoding="utf-8", newline="\n") as f:
            f.write(write_frames(lib, args.header))
    return 0


if __name__ == "__main__":
    sys.exit(main())
