#!/usr/bin/env python3
"""Writes the committed seed corpora of the fuzz targets.

    fuzz/make-seeds.py BUILD_DIR

fuzz/corpus/extract/: contents streams. One comes from nestbox-pack itself (a
small tree packed with --emit-asm); the rest are written here record by record:
the shapes the producer writes and the table cases of the unit tests (streams
cut inside a record, names that climb out or pass a link, unusual names,
lengths past the end).

fuzz/corpus/deliverable/: some of those streams inside a .nestbox section, laid
out as nestbox-pack's assembler file lays it out and assembled with `as` into
a small ELF object, plus near-misses of that section.

fuzz/corpus/elf/: small shared objects as --collect-libs reads them (needs,
soname, run path; a need repeated; offsets past the end) and loader caches.

Needs python3, `as`, zstd and a release build (for nestbox-pack); the scratch tree
lies in BUILD_DIR.
"""

import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def u32(value):
    return struct.pack("<I", value)


def u64(value):
    return struct.pack("<Q", value)


def string(text):
    data = text.encode() if isinstance(text, str) else text
    return u32(len(data)) + data


def directory(name, mode=0o755):
    return string(name) + b"\x01" + u32(mode)


def file(parent, name, data=b"", mode=0o644):
    data = data.encode() if isinstance(data, str) else data
    return string(name) + b"\x00" + string(parent) + u64(len(data)) + u32(mode) + data


def symlink(parent, name, target):
    return string(name) + b"L" + string(parent) + string(target)


def hard_link(parent, name, target):
    return string(name) + b"H" + string(parent) + string(target)


def times(path, seconds, nanoseconds=0):
    return string(path) + b"T" + struct.pack("<q", seconds) + u32(nanoseconds)


def setting(kind, name, value):
    return string(name) + kind + string(value)


def zstd_frame(data, *options):
    """One zstd frame from the zstd program: its size and checksum stated
    unless `options` say otherwise."""
    result = subprocess.run(["zstd", "-q", "-c", *options], input=data, check=True,
                            capture_output=True)
    frame = result.stdout
    if "--no-content-size" not in options:
        # From a pipe the program cannot know the size; say it as the launcher
        # demands by compressing a file instead.
        path = os.path.join(SCRATCH, "frame.bin")
        write(path, data)
        frame = subprocess.run(["zstd", "-q", "-c", *options, path], check=True,
                               capture_output=True).stdout
    return frame


def block(frame, decoded_size, name=""):
    return string(name) + b"Z" + u64(decoded_size) + u64(len(frame)) + frame


def packed_file(parent, name, size, mode=0o644):
    return string(name) + b"C" + string(parent) + u64(size) + u32(mode)


def compressed_streams():
    """Blocks and packed files: the layout that nestbox-pack writes (a block
    before the files it starts, those it ends after them), shrunk to blocks of
    100 bytes, and blocks that are damaged, forged or do not add up."""
    data = bytes((i * 7 + i // 13) % 251 for i in range(400))
    pieces = [data[i:i + 100] for i in range(0, 400, 100)]
    frames = [zstd_frame(piece) for piece in pieces]
    good = (TOP + directory("lib") + block(frames[0], 100) + packed_file(".", "first", 30)
            + packed_file("lib", "big", 250) + block(frames[1], 100) + block(frames[2], 100)
            + packed_file("lib", "small", 120) + block(frames[3], 100) + packed_file(".", "empty", 0))
    bad_checksum = bytearray(frames[0])
    bad_checksum[-1] ^= 1
    return {
        "compressed-shared-and-spanning": good,
        "compressed-bad-checksum": TOP + block(bytes(bad_checksum), 100) + packed_file(".", "f", 100),
        "compressed-without-checksum": TOP + block(zstd_frame(pieces[0], "--no-check"), 100)
                                       + packed_file(".", "f", 100),
        "compressed-without-size": TOP + block(zstd_frame(pieces[0], "--no-content-size"), 100)
                                   + packed_file(".", "f", 100),
        "compressed-bomb": TOP + block(zstd_frame(bytes(1 << 20)), 10) + packed_file(".", "f", 10),
        "compressed-two-frames": TOP + block(frames[0] + frames[1], 200) + packed_file(".", "f", 200),
        "compressed-legacy-magic": TOP + block(b"\x25\xb5\x2f\xfd" + frames[0][4:], 100)
                                   + packed_file(".", "f", 100),
        "compressed-bytes-never-come": TOP + packed_file(".", "f", 100) + directory("d")
                                       + block(frames[0], 100),
        "compressed-bytes-left-over": TOP + block(frames[0], 100) + packed_file(".", "f", 10),
        "compressed-block-with-a-name": TOP + block(frames[0], 100, "n") + packed_file(".", "f", 100),
        "compressed-blocks-piled-up": TOP + block(frames[0], 100) + block(frames[1], 100)
                                      + packed_file(".", "f", 200),
    }


TOP = directory(".", 0o755)
NESTED = (TOP + directory("lib") + directory("lib/plugins", 0o700)
          + file(".", "app", b"\x7fELF entry", 0o755)
          + file("lib", "libcore.so.1", b"library bytes", 0o644)
          + file("lib/plugins", "p.so", b"", 0o600))

STREAMS = {
    "empty": b"",
    "top-level-only": TOP,
    "nested": NESTED,
    "cut-in-name-length": NESTED[:len(TOP) + 2],
    "cut-in-mode": (TOP + directory("d"))[:-1],
    "cut-in-data": (TOP + file(".", "f", "twelve bytes"))[:-3],
    "only-a-name": TOP + string("f"),
    "file-name-climbs-out": TOP + file(".", "../escape", "x"),
    "directory-name-climbs-out": TOP + directory("../up"),
    "parent-climbs-out": TOP + file("..", "escape", "x"),
    "file-through-link": TOP + file("link", "f", "x"),
    "directory-through-link": TOP + directory("link/sub"),
    "file-over-link": TOP + file(".", "link", "x"),
    "unusual-names": (TOP + directory("") + directory("/x") + file("", "f", "1")
                      + file("/x", "f", "2") + file("x/", "g", "3")),
    "missing-parent": TOP + directory("missing/child"),
    "huge-string-length": u32(0xFFFFFFFF) + b"abc",
    "size-near-2-64": TOP + string("f") + b"\x00" + string(".") + u64(2**64 - 1) + u32(0o644),
    "all-mode-bits": TOP + directory("m", 0o7777) + file("m", "s", "x", 0o7777),
    "no-permissions": TOP + directory("closed", 0) + file("closed", "f", "x", 0),
    "file-then-directory": TOP + file(".", "dup", "x") + directory("dup"),
    "directory-then-file": TOP + directory("dup") + file(".", "dup", "x"),
    "flag-byte-two": TOP + string("d") + b"\x02" + u32(0o755),
    "same-file-twice": TOP + file(".", "f", "first") + file(".", "f", "2nd"),
    # Found by the fallback target: ".." hidden behind a NUL byte.
    "nul-byte-climbs-out": TOP + directory(b"..\x00/up") + file(b"..\x00", "f", "x"),
    # Links and times, as the producer writes them and as it never would.
    "links-and-times": (NESTED + times("lib/libcore.so.1", 1700000000, 5)
                        + symlink("lib", "libcore.so", "libcore.so.1")
                        + hard_link(".", "app2", "app") + symlink(".", "tools", "lib")
                        + times("lib/plugins", -1) + times("lib", 1600000000, 999999999)),
    "link-climbs-out": TOP + symlink(".", "up", "../x"),
    "link-climbs-after-a-name": TOP + directory("d") + symlink("d", "l", "x/../../y"),
    "absolute-link": TOP + symlink(".", "etc", "/etc"),
    "link-then-file-below-it": TOP + directory("d") + symlink(".", "l", "d") + file("l", "f", "x"),
    "hard-link-to-a-link": TOP + symlink(".", "l", "x") + hard_link(".", "h", "l"),
    "hard-link-climbs-out": TOP + hard_link(".", "h", "../f"),
    "hard-link-to-missing-file": TOP + hard_link(".", "h", "f"),
    "times-of-the-top": TOP + times(".", 1),
    "times-through-a-link": TOP + directory("d") + symlink(".", "l", "d") + times("l", 1) + times("l/x", 1),
    "times-nanoseconds-too-large": TOP + file(".", "f") + times("f", 1, 10**9),
    "link-cut-in-target": (TOP + symlink(".", "l", "target"))[:-3],
    # Settings of the entry, as the producer writes them and as it never would.
    "settings": (TOP + setting(b"E", "PERL5LIB", "{dir}/lib/perl5")
                 + setting(b"P", "PATH", "{dir}/bin") + setting(b"A", "", "{dir}/app.py")
                 + setting(b"A", "", "") + setting(b"E", "BRACES", "{{dir}") + NESTED[len(TOP):]),
    "setting-of-the-library-path": TOP + setting(b"E", "LD_LIBRARY_PATH", "/x"),
    "setting-of-a-launcher-variable": TOP + setting(b"P", "NESTBOX_PATH", "/x"),
    "setting-name-with-equals": TOP + setting(b"E", "A=B", "x"),
    "setting-name-empty": TOP + setting(b"E", "", "x"),
    "setting-unknown-placeholder": TOP + setting(b"E", "X", "{home}"),
    "setting-lone-brace": TOP + setting(b"E", "X", "a{"),
    "setting-value-with-nul": TOP + setting(b"A", "", "a\x00b"),
    "argument-with-a-name": TOP + setting(b"A", "X", "x"),
    "setting-cut-in-value": (TOP + setting(b"E", "X", "value"))[:-2],
}

DELIVERABLES = ["empty", "top-level-only", "nested", "cut-in-data", "file-name-climbs-out",
                "unusual-names", "links-and-times", "link-climbs-out", "settings",
                "setting-of-the-library-path", "compressed-shared-and-spanning",
                "compressed-bad-checksum"]

SCRATCH = ""


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def assemble(section_bytes, output, scratch):
    source = os.path.join(scratch, "seed.S")
    blob = os.path.join(scratch, "seed.bin")
    write(blob, section_bytes)
    with open(source, "w") as out:
        out.write('\t.section .nestbox,"a",@progbits\n\t.p2align 3\n')
        out.write(f'\t.incbin "{blob}"\n')
        out.write('\t.section .note.GNU-stack,"",%progbits\n')
    subprocess.run(["as", "-o", output, source], check=True)


def section(stream, entry=b"app"):
    return u64(len(stream)) + u32(0) + stream + entry + b"\x00"


def packed_stream(build_dir, scratch, *options):
    tree = os.path.join(scratch, "tree")
    os.makedirs(os.path.join(tree, "lib", "empty"))
    write(os.path.join(tree, "app"), b"#!/bin/sh\necho packed\n")
    os.chmod(os.path.join(tree, "app"), 0o755)
    write(os.path.join(tree, "lib", "libx.so"), b"\x00" * 100 + b"library")
    os.symlink("libx.so", os.path.join(tree, "lib", "libx.so.1"))
    os.link(os.path.join(tree, "app"), os.path.join(tree, "app2"))
    os.chmod(tree, 0o755)
    # Fixed times, so that the seed is the same at every run.
    for folder, dirs, files in os.walk(tree):
        for name in dirs + files:
            os.utime(os.path.join(folder, name), ns=(1700000000 * 10**9, 1700000000 * 10**9 + 7),
                     follow_symlinks=False)
    asm = os.path.join(scratch, "packed.S")
    subprocess.run([os.path.join(build_dir, "bin", "nestbox-pack"), "--entry", "app",
                    "--emit-asm", asm, *options, tree], check=True)
    shutil.rmtree(tree)
    with open(asm + ".stream", "rb") as stream:
        return stream.read()


def shared_object(dynamic, strings, phoff=64):
    """A 64-bit x86-64 shared object: one PT_LOAD over the file, a PT_DYNAMIC
    with `dynamic` ((tag, value) pairs) plus DT_STRTAB, DT_STRSZ, DT_NULL."""
    dynamic_at = 64 + 2 * 56
    strings_at = dynamic_at + (len(dynamic) + 3) * 16
    entries = list(dynamic) + [(5, strings_at), (10, len(strings)), (0, 0)]
    size = strings_at + len(strings)
    header = (b"\x7fELF\x02\x01\x01" + bytes(9)
              + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, phoff, 0, 0, 64, 56, 2, 64, 0, 0))
    load = struct.pack("<IIQQQQQQ", 1, 4, 0, 0, 0, size, size, 4096)
    dyn = struct.pack("<IIQQQQQQ", 2, 4, dynamic_at, dynamic_at, dynamic_at,
                      len(entries) * 16, len(entries) * 16, 8)
    table = b"".join(struct.pack("<qQ", tag, value) for tag, value in entries)
    return header + load + dyn + table + strings


def ld_so_cache(entries):
    """A "glibc-ld.so.cache1.1" file with (soname, path) entries."""
    header_size = 20 + 4 + 4 + 4 + 4 + 12
    strings = b""
    records = b""
    base = header_size + len(entries) * 24
    for soname, path in entries:
        key = base + len(strings)
        strings += soname + b"\x00"
        value = base + len(strings)
        strings += path + b"\x00"
        records += struct.pack("<IIIIQ", 0x303, key, value, 0, 0)
    return (b"glibc-ld.so.cache1.1" + u32(len(entries)) + u32(len(strings)) + u32(0) + u32(0)
            + bytes(12) + records + strings)


ELF_SEEDS = {
    "needs-and-soname": shared_object([(1, 1), (1, 11), (14, 21)],
                                      b"\x00libz.so.1\x00libm.so.6\x00libx.so.1\x00"),
    "run-path-with-origin": shared_object([(1, 1), (29, 11)], b"\x00libz.so.1\x00$ORIGIN/../lib\x00"),
    "one-need-many-times": shared_object([(1, 1)] * 64, b"\x00libz.so.1\x00"),
    "need-past-the-strings": shared_object([(1, 400)], b"\x00libz.so.1\x00"),
    "program-headers-past-the-end": shared_object([(1, 1)], b"\x00libz.so.1\x00", phoff=2**64 - 8),
    "loader-cache": ld_so_cache([(b"libz.so.1", b"/usr/lib/x86_64-linux-gnu/libz.so.1"),
                                 (b"libm.so.6", b"/lib/x86_64-linux-gnu/libm.so.6")]),
    "loader-cache-count-past-the-end": ld_so_cache([(b"a", b"/a")])[:20] + u32(10**6),
}


def main():
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    scratch = os.path.join(build_dir, "fuzz-seeds")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    global SCRATCH
    SCRATCH = scratch
    streams = dict(STREAMS)
    streams.update(compressed_streams())
    streams["packed-by-nestbox-pack"] = packed_stream(build_dir, scratch)
    streams["compressed-by-nestbox-pack"] = packed_stream(build_dir, scratch, "--compress=1")

    extract_dir = os.path.join(HERE, "corpus", "extract")
    deliverable_dir = os.path.join(HERE, "corpus", "deliverable")
    for folder in (extract_dir, deliverable_dir):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    for name, data in streams.items():
        write(os.path.join(extract_dir, name), data)
    for name in DELIVERABLES + ["packed-by-nestbox-pack", "compressed-by-nestbox-pack"]:
        assemble(section(streams[name]), os.path.join(deliverable_dir, name), scratch)
    nested = streams["nested"]
    near_misses = {
        "section-without-entry-name": u64(len(nested)) + u32(0) + nested,
        "stream-length-past-section": u64(len(nested) + 5) + u32(0) + nested + b"app\x00",
        "nonzero-reserved-word": u64(len(nested)) + u32(1) + nested + b"app\x00",
        "two-nuls-after-entry": section(nested, b"app\x00"),
    }
    for name, data in near_misses.items():
        assemble(data, os.path.join(deliverable_dir, name), scratch)
    elf_dir = os.path.join(HERE, "corpus", "elf")
    shutil.rmtree(elf_dir, ignore_errors=True)
    os.makedirs(elf_dir)
    for name, data in ELF_SEEDS.items():
        write(os.path.join(elf_dir, name), data)
    shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
