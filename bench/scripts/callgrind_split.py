#!/usr/bin/env python3
"""Splits the instructions of one callgrind profile by whose code ran them.

    callgrind_split.py PROFILE LIBRARY

Prints one line: the instructions of LIBRARY's own functions (their self cost); of what
LIBRARY's functions called in the log stand-in, in the C and C++ runtime, in the token module
(the maker's module stand-in and all it calls) and in OpenSSL; of every call made into LIBRARY
from outside (the total). LIBRARY is a file name such as libqorv-jni.so.
"""
import collections
import os
import re
import sys

# Groups of the callees, by the file name their code comes from.
GROUPS = ["log", "runtime", "module", "openssl"]
PREFIXES = [("liblog.so", "log"), ("libc.so", "runtime"), ("libstdc++.so", "runtime"),
            ("libqorv_pkcs11_mx.so", "module"), ("libcrypto.so", "openssl")]


def parse(path, library):
    names = {"ob": {}, "fl": {}, "fn": {}}
    kind_of = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
               "cfl": "fl", "fn": "fn", "cfn": "fn"}
    ob = fn = ""
    cob = cfn = None
    pending_call = False
    own = 0
    called = collections.Counter()
    total = 0

    def name(key, value):
        table = names[kind_of[key]]
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), "")

    def in_library(obj):
        return os.path.basename(obj) == library

    with open(path, encoding="utf-8", errors="replace") as profile:
        for line in profile:
            line = line.rstrip("\n")
            if not line:
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending_call:
                    callee_ob = cob if cob is not None else ob
                    if in_library(ob) and not in_library(callee_ob):
                        base = os.path.basename(callee_ob)
                        for prefix, group in PREFIXES:
                            if base.startswith(prefix):
                                called[group] += cost
                    elif in_library(callee_ob) and not in_library(ob):
                        total += cost
                    pending_call = False
                    cob = cfn = None
                elif in_library(ob):
                    own += cost
                continue
            key, _, value = line.partition("=")
            if key in ("ob", "fl", "fi", "fe"):
                value = name(key, value)
                if key == "ob":
                    ob = value
            elif key == "fn":
                fn = name(key, value)
                cob = cfn = None
            elif key == "cob":
                cob = name(key, value)
            elif key in ("cfi", "cfl"):
                name(key, value)
            elif key == "cfn":
                cfn = name(key, value)
            elif key == "calls":
                pending_call = True
    del fn, cfn
    return own, called, total


def main():
    own, called, total = parse(sys.argv[1], sys.argv[2])
    print("\t".join(str(v) for v in [own] + [called[g] for g in GROUPS] + [total]))


if __name__ == "__main__":
    main()
