#!/usr/bin/env python3
"""Checks of what the kernel builds of axifix produce; each run ends with "N passed, N failed".

    check_build.py ko <axifix.ko> <KDIR> <source dir>    the x86-64 module against its tree
    check_build.py arm64 <object dir> <arm64 tree>        the arm64 objects of the hook and module entry
    check_build.py make <source dir> <fixture dir>        the Makefile's answers to unusable trees
"""
import os
import re
import shutil
import struct
import subprocess
import sys

TEXTS = [
    b"disp eth is null\r\n",
    b"disp_init DISP_AXI0_ORDER no need change val 0x%x\r\n",
    b"disp_init success set DISP_AXI0_ORDER val 0x%x\r\n",
    b"Failed to set DISP_AXI0_ORDER to 0x116, tried %d times, val is 0x%x instead\r\n",
]
# The hook and everything it calls: the core runs it at every patching, so none of it may be discarded.
RESIDENT = ["disp_init", "axifix_set_axi_order", "axifix_map", "axifix_read32", "axifix_write32",
            "axifix_unmap", "axifix_log"]

results = {"passed": 0, "failed": 0}


def check(name, ok, detail=""):
    if ok:
        results["passed"] += 1
        print(f"ok {name}")
    else:
        results["failed"] += 1
        print(f"FAIL {name}" + (f": {detail}" if detail else ""), file=sys.stderr)


def finish():
    print(f"{results['passed']} passed, {results['failed']} failed")
    return 1 if results["failed"] else 0


class Elf:
    """The sections and symbols of a little-endian ELF64 relocatable object."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 2 or d[5] != 1:
            raise ValueError(f"{path}: not a little-endian ELF64 file")
        shoff, = struct.unpack_from("<Q", d, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x3A)
        raw = [struct.unpack_from("<IIQQQQIIQQ", d, shoff + i * shentsize) for i in range(shnum)]
        names = raw[shstrndx]
        self.sections = []
        for s in raw:
            self.sections.append({"name": self._str(names[4], s[0]), "type": s[1], "offset": s[4],
                                  "size": s[5], "link": s[6], "entsize": s[9]})
        self.symbols = []
        for s in self.sections:
            if s["type"] != 2:  # SHT_SYMTAB
                continue
            strtab = self.sections[s["link"]]["offset"]
            for i in range(s["size"] // 24):
                name, info, _, shndx, value, size = struct.unpack_from("<IBBHQQ", d, s["offset"] + i * 24)
                self.symbols.append({"name": self._str(strtab, name), "type": info & 0xF, "bind": info >> 4,
                                     "shndx": shndx, "value": value, "size": size})

    def _str(self, base, off):
        end = self.data.index(b"\0", base + off)
        return self.data[base + off:end].decode()

    def section(self, name):
        for s in self.sections:
            if s["name"] == name:
                return self.data[s["offset"]:s["offset"] + s["size"]]
        return None

    def section_of(self, symbol):
        for s in self.symbols:
            if s["name"] == symbol and 0 < s["shndx"] < len(self.sections):
                return self.sections[s["shndx"]]["name"]
        return None

    def undefined(self):
        return sorted({s["name"] for s in self.symbols if s["shndx"] == 0 and s["name"]})

    def strings(self, resident_only=True):
        """The NUL-terminated strings of the read-only data sections."""
        found = set()
        for s in self.sections:
            n = s["name"]
            if not n.startswith(".rodata") or (resident_only and (".init" in n or ".exit" in n)):
                continue
            found.update(self.data[s["offset"]:s["offset"] + s["size"]].split(b"\0"))
        return found


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def tool(name):
    return shutil.which(name) or shutil.which(name, path="/sbin:/usr/sbin") or name


def check_texts(elf, where):
    strings = elf.strings()
    for text in TEXTS:
        check(f"{where}: text {text!r} whole, resident, no level prefix", text in strings)


def check_ko(ko, kdir, src):
    elf = Elf(ko)
    modinfo = lambda field: run([tool("modinfo"), "-F", field, ko]).stdout.strip()
    check("modinfo livepatch=Y", modinfo("livepatch") == "Y", modinfo("livepatch"))
    check("modinfo license=GPL", modinfo("license") == "GPL", modinfo("license"))
    check("modinfo name=axifix", modinfo("name") == "axifix", modinfo("name"))
    depends = run([tool("modinfo"), "-F", "depends", ko])
    check("modinfo depends empty", depends.returncode == 0 and depends.stdout.strip() == "", depends.stdout)

    with open(os.path.join(kdir, "include/generated/utsrelease.h")) as f:
        uts = re.search(r'UTS_RELEASE\s+"([^"]+)"', f.read()).group(1)
    magic = modinfo("vermagic").split()
    check("vermagic: the tree's release, SMP ... mod_unload modversions",
          len(magic) >= 4 and magic[:2] == [uts, "SMP"] and magic[-2:] == ["mod_unload", "modversions"],
          " ".join(magic))

    for fn in RESIDENT:
        check(f"{fn} in .text", elf.section_of(fn) == ".text", str(elf.section_of(fn)))
    check_texts(elf, "axifix.ko")

    # modpost resolved every symbol against vmlinux: each one the module needs is exported by vmlinux
    # and has its CRC from the tree's Module.symvers in __versions.
    exported = {}
    with open(os.path.join(kdir, "Module.symvers")) as f:
        for line in f:
            crc, name, module = line.split("\t")[:3]
            exported[name] = (int(crc, 16), module)
    versions = {}
    table = elf.section("__versions") or b""
    for off in range(0, len(table), 64):
        crc, = struct.unpack_from("<Q", table, off)
        versions[table[off + 8:off + 64].split(b"\0")[0].decode()] = crc
    undefined = elf.undefined()
    for name in ["ioremap", "iounmap", "vprintk", "klp_enable_patch", "kfree"]:
        check(f"needs {name}", name in undefined)
    unresolved = [n for n in undefined if exported.get(n, (None, ""))[1] != "vmlinux"
                  or versions.get(n) != exported[n][0]]
    check("every symbol resolved against vmlinux with its CRC", not unresolved, " ".join(unresolved))

    products = [os.path.join(d, f) for d, _, files in os.walk(src) for f in files
                if re.search(r"\.(o|ko|mod|mod\.c|cmd|order|symvers|a)$", f)]
    check("nothing built in the source tree", not products, " ".join(products))


def disassembly(path):
    """{function: [(mnemonic, operands, [relocation symbols])]} of the .text of an object."""
    out = run(["aarch64-linux-gnu-objdump", "-d", "-r", "--no-show-raw-insn", path], check=True).stdout
    elf = Elf(path)
    funcs = {s["name"]: (s["value"], s["value"] + s["size"]) for s in elf.symbols
             if s["type"] == 2 and elf.section_of(s["name"]) == ".text"}
    code = {name: [] for name in funcs}
    section = None
    last = None
    for line in out.splitlines():
        m = re.match(r"Disassembly of section (\S+):", line)
        if m:
            section = m.group(1)
            continue
        if section != ".text":
            continue
        m = re.match(r"\s+([0-9a-f]+):\s+(R_AARCH64_\w+)\s+(\S+)", line)
        if m and last is not None:
            last[2].append(m.group(3).split("+")[0])
            continue
        m = re.match(r"\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        last = None
        for name, (lo, hi) in funcs.items():
            if lo <= addr < hi:
                last = (m.group(2), m.group(3).split("//")[0].strip(), [])
                code[name].append(last)
    return code


def is_access32(insn):
    """A single-register 32-bit load or store (stack pairs and byte loads are not device accesses)."""
    mnem, ops, _ = insn
    return bool(re.match(r"(ldr|str|ldar|stlr|ldur|stur|ldxr|stxr)$", mnem)) and ops.startswith("w")


def calls(fn_code):
    return {sym for mnem, _, relocs in fn_code if mnem in ("bl", "b") for sym in relocs}


def constants(fn_code):
    """The 64-bit constants the code builds with mov and movk."""
    regs, built = {}, set()
    for mnem, ops, _ in fn_code:
        m = re.match(r"(x\d+), #(0x[0-9a-f]+|-?\d+)(?:, lsl #(\d+))?$", ops)
        if not m or mnem not in ("mov", "movk"):
            continue
        imm, shift = int(m.group(2), 0) & 0xFFFFFFFFFFFFFFFF, int(m.group(3) or 0)
        if mnem == "mov":
            regs[m.group(1)] = imm
        elif m.group(1) in regs:
            regs[m.group(1)] = regs[m.group(1)] & ~(0xFFFF << shift) | imm << shift
        built.add(regs.get(m.group(1)))
    return built


def check_arm64(objdir, tree):
    io = disassembly(os.path.join(objdir, "disp_io.o"))
    logic = disassembly(os.path.join(objdir, "disp.o"))

    read = io.get("axifix_read32", [])
    accesses = [i for i, insn in enumerate(read) if is_access32(insn)]
    barriers = [i for i, insn in enumerate(read) if insn[0] == "dmb"]
    check("read32: one 32-bit load, then dmb oshld",
          len(accesses) == 1 and read[accesses[0]][0] == "ldr" and len(barriers) == 1
          and read[barriers[0]][1] == "oshld" and barriers[0] > accesses[0], str(read))

    write = io.get("axifix_write32", [])
    accesses = [i for i, insn in enumerate(write) if is_access32(insn)]
    barriers = [i for i, insn in enumerate(write) if insn[0] == "dmb"]
    check("write32: dmb oshst, then one 32-bit store",
          len(accesses) == 1 and write[accesses[0]][0] == "str" and len(barriers) == 1
          and write[barriers[0]][1] == "oshst" and barriers[0] < accesses[0], str(write))

    mapping = io.get("axifix_map", [])
    check("map: calls ioremap_prot", calls(mapping) == {"ioremap_prot"}, str(calls(mapping)))
    # Device-nGnRE memory attributes, with or without nG as the kernel's arm64_use_ng_mappings says.
    with open(os.path.join(tree, "arch/arm64/include/asm/memory.h")) as f:
        ngnre = int(re.search(r"#define MT_DEVICE_nGnRE\s+(\d+)", f.read()).group(1))
    prots = [c for c in constants(mapping) if c is not None and (c >> 2) & 7 == ngnre and c & 3 == 3]
    check("map: Device-nGnRE, not-global as arm64_use_ng_mappings says",
          any("arm64_use_ng_mappings" in insn[2] for insn in mapping)
          and any(a ^ b == 1 << 11 for a in prots for b in prots), [hex(c) for c in constants(mapping) if c])
    check("unmap: calls iounmap", calls(io.get("axifix_unmap", [])) == {"iounmap"})
    check("log: calls vprintk", "vprintk" in calls(io.get("axifix_log", [])))
    check("disp_init runs the logic", calls(io.get("disp_init", [])) == {"axifix_set_axi_order"})

    stray = [f"{obj}:{fn}" for obj, code in (("disp_io.o", io), ("disp.o", logic)) for fn, insns in code.items()
             if fn not in ("axifix_read32", "axifix_write32")
             and any(is_access32(i) or i[0] == "dmb" for i in insns)]
    check("no other 32-bit access or barrier (nothing relaxed or raw)", not stray, " ".join(stray))
    check("the logic goes through the access layer",
          calls(logic.get("axifix_set_axi_order", [])) >= {"axifix_map", "axifix_read32", "axifix_write32",
                                                              "axifix_unmap", "axifix_log"})

    objs = {name: Elf(os.path.join(objdir, name)) for name in ("disp.o", "disp_io.o", "axifix_main.o")}
    for fn in RESIDENT:
        where = [n for n, e in objs.items() if e.section_of(fn)]
        check(f"{fn} in .text", len(where) == 1 and objs[where[0]].section_of(fn) == ".text", str(where))
    check_texts(objs["disp.o"], "disp.o")
    main = objs["axifix_main.o"]
    check("module entry: init_module and cleanup_module",
          main.section_of("init_module") == ".init.text" and main.section_of("cleanup_module") == ".exit.text")
    modinfo = set((main.section(".modinfo") or b"").split(b"\0"))
    check("module entry: livepatch=Y, license=GPL", {b"livepatch=Y", b"license=GPL"} <= modinfo, str(modinfo))


def check_make(src, fixtures):
    """Unusable trees get one message from the Makefile, before any compiler runs."""
    def tree(name, symvers=None, makefile=True):
        d = os.path.join(fixtures, name)
        os.makedirs(d, exist_ok=True)
        if makefile:
            # Stands in for kbuild: prints what it was asked and stops the build.
            with open(os.path.join(d, "Makefile"), "w") as f:
                f.write("modules:\n\t@echo \"kbuild AXIFIX_KLP=$(AXIFIX_KLP) W=$(W) "
                        "KBUILD_MODPOST_WARN=[$(KBUILD_MODPOST_WARN)]\"; exit 3\n")
        if symvers is not None:
            with open(os.path.join(d, "Module.symvers"), "w") as f:
                f.writelines(f"0x12345678\t{s}\tvmlinux\tEXPORT_SYMBOL_GPL\t\n" for s in symvers)
        return d

    env = dict(os.environ, KBUILD_MODPOST_WARN="1")
    env.pop("AXIFIX_KLP", None)
    env.pop("MAKEFLAGS", None)
    env.pop("MFLAGS", None)

    def make(*args):
        r = run(["make", "-C", src, "--no-print-directory", *args], env=env)
        return r.returncode, r.stdout + r.stderr

    cases = [
        ("KDIR without a tree", [f"KDIR={tree('empty', makefile=False)}"],
         [r"is no kernel build tree", r"linux-headers-amd64"]),
        ("tree without Module.symvers", [f"KDIR={tree('no-symvers')}"],
         [r"Module\.symvers is missing", r"klp_register_patch", r"klp_enable_patch"]),
        ("tree without live patching", [f"KDIR={tree('no-livepatch', ['ioremap', 'iounmap'])}"],
         [r"exports neither klp_register_patch .*nor klp_enable_patch", r"CONFIG_LIVEPATCH"]),
        ("unknown AXIFIX_KLP", [f"KDIR={tree('mainline', ['klp_enable_patch'])}", "AXIFIX_KLP=ftrace"],
         [r"AXIFIX_KLP=ftrace: give hooks or callbacks"]),
    ]
    for name, args, patterns in cases:
        rc, out = make(*args)
        missing = [p for p in patterns if not re.search(p, out)]
        check(f"{name}: one message, no build", rc != 0 and not missing and "kbuild" not in out
              and not re.search(r"\b(gcc|cc1)\b|error:", out), f"rc {rc}, lacks {missing}: {out.strip()}")

    selections = [
        ("klp_register_patch picks the device interface", ["klp_register_patch", "klp_unregister_patch"], [],
         "hooks"),
        ("klp_enable_patch picks mainline", ["klp_enable_patch"], [], "callbacks"),
        ("both: the device interface", ["klp_enable_patch", "klp_register_patch"], [], "hooks"),
        ("AXIFIX_KLP overrides", ["klp_register_patch"], ["AXIFIX_KLP=callbacks"], "callbacks"),
        ("AXIFIX_KLP without Module.symvers", None, ["AXIFIX_KLP=hooks"], "hooks"),
    ]
    for i, (name, symvers, args, want) in enumerate(selections):
        rc, out = make(f"KDIR={tree(f'select-{i}', symvers)}", *args)
        check(name, f"kbuild AXIFIX_KLP={want} W=1 KBUILD_MODPOST_WARN=[]" in out, out.strip())


def main(argv):
    if len(argv) >= 2 and argv[1] == "ko" and len(argv) == 5:
        check_ko(*argv[2:])
    elif len(argv) == 4 and argv[1] == "arm64":
        check_arm64(*argv[2:])
    elif len(argv) == 4 and argv[1] == "make":
        check_make(*argv[2:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
