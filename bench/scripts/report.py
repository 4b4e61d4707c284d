#!/usr/bin/env python3
"""Writes BENCHMARKS.md and its plot from the results that scripts/bench.sh leaves.

    report.py RESULTS_DIR OUTPUT_MD
"""
import csv
import os
import subprocess
import sys
import tempfile

# The library against the direct sequence: within 3 % with the log to a file, for the
# operations that FILE_TARGET_CASES names; within 1 % for every operation with the debug lines
# compiled out.
FILE_TARGET = 1.03
FLOOR_TARGET = 1.01
JNI_TARGET = 1.05  # the JNI path within 5 % of the C path
PROVIDER_TARGET = 1.05  # SHA256withRSA through the provider within 5 % of Card.encrypt
T_BOUND = 4.5  # |t| of Welch's t-test below which two time distributions are not told apart
LINE_WRITE_TARGET = 1.20  # a log line within 20 % of one bare write(2) of its bytes
SIDE_SIGNATURE_TARGET = 1.10  # a held-session signature within 10 % of SunPKCS11's
LOAD_ALIASES_TARGET_MS = 2000  # load plus the first aliases() with 1,000 certificates more
LOAD_ALIASES_CERTS = 1000
TLS_EXTRA_TARGET = 1.10  # the card's extra time in a handshake, in held-session signatures
TLS_STEADY_CASES = {
    "tls13-card": "TLS 1.3 handshake, the card's key",
    "tls13-software": "TLS 1.3 handshake, the key pair in software",
    "pss-held-session": "RSASSA-PSS signature (SHA-256), held session",
    "pss-software": "RSASSA-PSS signature (SHA-256), in software",
}
SIDE_STEPS = {
    "start": "provider start (SunPKCS11: the module initialised, the slot read)",
    "load": "`load` with the PIN",
    "first-aliases": "the first `aliases()`",
    "listing": "listing of the key's label (`containsAlias`, `isKeyEntry`, certificate, chain)",
    "first-signature": "first SHA256withRSA signature (`getKey` included)",
    "signature": "each further signature, steady state",
    "decryption": "each further decryption (PKCS #1 v1.5), steady state",
}
SIDES = [("provider", "provider"), ("sunpkcs11", "SunPKCS11")]
EC_SIGNATURE_TARGET = 1.05  # a held-session ECDSA P-256 signature within 5 % of SunPKCS11's
EC_SIDE_STEPS = {
    "start": SIDE_STEPS["start"],
    "load": SIDE_STEPS["load"],
    "first-aliases": SIDE_STEPS["first-aliases"],
    "listing": SIDE_STEPS["listing"],
    "first-signature": "first SHA256withECDSA signature (`getKey` included)",
    "signature": "each further SHA256withECDSA signature, steady state",
    "check": "the provider's check of one signature alone, steady state",
    "check-sunec": "the same check by SunEC's `NONEwithECDSA`, steady state",
    "agreement": "each further ECDH agreement with a software peer, steady state",
}
EC_TLS_STEADY_CASES = {
    "tls13-card": "TLS 1.3 handshake, the card's P-256 key",
    "tls13-software": "TLS 1.3 handshake, the key pair in software",
    "ecdsa-held-session": "SHA256withECDSA signature, held session",
    "ecdsa-software": "SHA256withECDSA signature, in software (SunEC)",
}
CARD_SIDE_STEPS = {
    "start": "provider start (SunPKCS11: the module initialised, the card read)",
    "load": "`load` with the PIN",
    "listing": "listing of the card's one label (key entry, certificate, chain)",
    "first-signature": "first SHA256withRSA signature (`getKey` included)",
    "signature": "each further signature",
    "decryption": "each further decryption (PKCS #1 v1.5)",
    "signature-after-reinsert": "the signature after the card was pulled out and put back",
    "new-signature-after-reinsert": "then one through a new `Signature` object",
}
PLOT = "cost-by-token-size.png"
PROVIDER_CASES = {"load": "load", "listing": "load, then a listing",
                  "handshake": "load, then the first TLS 1.3 handshake"}

CASE_TITLES = {
    "pin": "PIN check",
    "decrypt-pkcs1-2048": "decrypt, PKCS #1, 2048",
    "decrypt-raw-2048": "decrypt, raw, 2048",
    "decrypt-pkcs1-4096": "decrypt, PKCS #1, 4096",
    "decrypt-raw-4096": "decrypt, raw, 4096",
    "encrypt-pkcs1-2048": "encrypt (sign), PKCS #1, 2048",
    "encrypt-raw-2048": "encrypt (sign), raw, 2048",
    "encrypt-pkcs1-4096": "encrypt (sign), PKCS #1, 4096",
    "encrypt-raw-4096": "encrypt (sign), raw, 4096",
    "aliases": "aliases",
    "cert": "certificate",
    "token-info": "token info",
}
ALL_CASES = list(CASE_TITLES)
FILE_TARGET_CASES = [c for c in ALL_CASES if c == "pin" or c.startswith(("decrypt", "encrypt"))]
# The three settings of the library's log, in the order the tables show them.
SETTINGS = [("file", "log to a file"), ("null", "log to /dev/null"),
            ("floor", "debug lines compiled out")]
JNI_CALLS = ["verifyPIN", "encrypt", "decrypt", "decrypt-4096", "getCertChain", "getAliases",
             "getCardInfo"]
JNI_TITLES = {"decrypt-4096": "`decrypt` (4096-bit key)"}
# The decrypt native's blocks: one line per input byte.
NATIVE_BLOCKS = [(256, "decrypt", "2048"), (512, "decrypt-4096", "4096")]
# Why an operation's log is long, where that explains a gap.
LIBRARY_NOTES = {
    "token-info": "The operation dumps the token record to the log twice, 203 lines each (one "
                  "per byte of its text fields, one per counter), against a token call that "
                  "is short on a small token.",
    "aliases": "The enumeration writes {per_cert} log lines per certificate (the label read, "
               "the label, the report of each search step), so its log grows with the number "
               "of labels it returns: work per label handed back, as the growth of its own "
               "instructions shows too.",
    "cert": "A short call: its log lines weigh more against a token call of well under a "
            "millisecond on a small token.",
}
# What a native writes to the log beyond its C function, where that explains a gap.
JNI_NOTES = {
    "decrypt": "`native_decrypt` writes one debug line per input byte (\"inputdata[%d] = %d\"), "
               "256 lines for a 2048-bit block, each one write to the log (see the decrypt "
               "native's lines above).",
    "decrypt-4096": "`native_decrypt` writes one debug line per input byte, 512 lines for a "
                    "4096-bit block, each one write to the log (see the decrypt native's lines "
                    "above).",
}
PLOTTED = ["pin", "decrypt-pkcs1-2048", "encrypt-pkcs1-2048", "aliases", "cert", "token-info"]


def read_tsv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def read_pairs(path):
    rows = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            rows = [line.rstrip("\n").split("\t", 1) for line in f if "\t" in line]
    return rows


def by_key(rows, name_field):
    return {(r[name_field], int(r["certs"])): r for r in rows}


def fmt_ms(value):
    return f"{float(value):.3f}"


def fmt_target(value, target):
    """A ratio marked met or missed against its target, by its unrounded value."""
    if target is None:
        return f"{float(value):.3f}"
    v = float(value)
    return f"{v:.3f} met" if v <= target else f"**{v:.3f} missed**"


def target_of(setting, case):
    if setting == "file":
        return FILE_TARGET if case in FILE_TARGET_CASES else None
    if setting == "floor":
        return FLOOR_TARGET
    return None


def verdict(value, target):
    """Met or missed, by the unrounded value against its upper bound."""
    return "met" if value <= target else "**missed**"


def fmt_count(value):
    return f"{int(value):,}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def refusal_against_result(r):
    """Whether a constant-time comparison sets a refusal against a result."""
    return r["operation"].startswith("DECRYPT_MODE") and "right" in (r["a"], r["b"])


def block_pair(r):
    """The two blocks of a constant-time comparison, the same one named once."""
    return f"{r['a']}, itself" if r["a"] == r["b"] else f"{r['a']} against {r['b']}"


def sizes_of(*row_sets):
    return sorted({int(r["certs"]) for rows in row_sets for r in rows})


class Report:
    def __init__(self, results):
        self.results = results
        self.lib = read_tsv(os.path.join(results, "library-vs-direct.tsv"))
        self.setting_by = {
            "file": by_key(self.lib, "case"),
            "null": by_key(read_tsv(os.path.join(results, "library-vs-direct-dev-null.tsv")),
                           "case"),
            "floor": by_key(read_tsv(os.path.join(results, "library-vs-direct-floor.tsv")),
                            "case"),
        }
        self.line_cost = read_tsv(os.path.join(results, "log-line-cost.tsv"))
        self.line_vs_write = read_tsv(os.path.join(results, "log-line-vs-write.tsv"))
        self.floor_lines = {r["case"]: int(r["log_lines"]) for r in read_tsv(
            os.path.join(results, "floor-log-lines.tsv")) if r["log_lines"]}
        self.jni = read_tsv(os.path.join(results, "jni-vs-c.tsv"))
        self.sun = read_tsv(os.path.join(results, "sunpkcs11.tsv"))
        self.instr = read_tsv(os.path.join(results, "instructions.tsv"))
        self.provider = {r["case"]: r for r in read_tsv(os.path.join(results, "provider.tsv"))}
        self.provider_times = read_tsv(os.path.join(results, "provider-labels-time.tsv"))
        self.provider_counts = {(r["labels"], r["case"]): r for r in read_tsv(
            os.path.join(results, "provider-labels-count.tsv"))}
        self.provider_run = read_pairs(os.path.join(results, "provider-run.tsv"))
        self.constant_time = read_tsv(os.path.join(results, "constant-time.tsv"))
        self.constant_time_run = read_pairs(os.path.join(results, "constant-time-run.tsv"))
        self.log_run = read_pairs(os.path.join(results, "log-run.tsv"))
        self.card_natives = read_tsv(os.path.join(results, "card-natives.tsv"))
        self.card_apdus = read_tsv(os.path.join(results, "card-apdus.tsv"))
        self.side = {(r["side"], int(r["certs"]), r["step"]): r for r in read_tsv(
            os.path.join(results, "side-by-side.tsv"))}
        self.side_series = read_tsv(os.path.join(results, "side-by-side-series.tsv"))
        self.side_run = read_pairs(os.path.join(results, "side-by-side-run.tsv"))
        self.tls_steady = {r["case"]: r for r in read_tsv(
            os.path.join(results, "tls-steady.tsv"))}
        self.card_side = {(r["side"], int(r["delay_ms"]), r["step"]): r for r in read_tsv(
            os.path.join(results, "card-side.tsv"))}
        self.card_side_run = read_pairs(os.path.join(results, "card-side-run.tsv"))
        self.tls_series = read_tsv(os.path.join(results, "tls-steady-series.tsv"))
        self.ec_side = {(r["side"], r["step"]): r for r in read_tsv(
            os.path.join(results, "ec-side-by-side.tsv"))}
        self.ec_side_series = read_tsv(os.path.join(results, "ec-side-by-side-series.tsv"))
        self.ec_tls = {r["case"]: r for r in read_tsv(os.path.join(results, "ec-tls-steady.tsv"))}
        self.ec_tls_series = read_tsv(os.path.join(results, "ec-tls-steady-series.tsv"))
        self.ec_run = read_pairs(os.path.join(results, "ec-run.tsv"))
        self.machine = read_pairs(os.path.join(results, "machine.tsv"))
        self.steps = read_pairs(os.path.join(results, "steps.tsv"))
        check = os.path.join(results, "check.txt")
        self.check = open(check, encoding="utf-8").read() if os.path.exists(check) else ""
        self.sizes = sizes_of(self.lib, self.jni, self.sun)
        self.lib_by = by_key(self.lib, "case")
        self.jni_by = by_key(self.jni, "call")
        self.sun_by = by_key(self.sun, "case")
        self.instr_by = by_key(self.instr, "case")
        self.cases = [c for c in ALL_CASES if any((c, n) in self.lib_by for n in self.sizes)]
        self.missing = [c for c in ALL_CASES if c not in self.cases]

    def comparison_table(self, first, names, title, lookup, a, b, labels, target):
        """One row per name: for each token size, side a's ms, side b's ms and their ratio.
        `target(name)` is the ratio's target, or None where it has none."""
        header = [first]
        for n in self.sizes:
            header += [f"{labels[0]} ms ({n})", f"{labels[1]} ms ({n})", f"ratio ({n})"]
        rows = []
        for name in names:
            if not any((name, n) in lookup for n in self.sizes):
                continue
            row = [title(name)]
            for n in self.sizes:
                r = lookup.get((name, n))
                row += ([fmt_ms(r[a]), fmt_ms(r[b]), fmt_target(r["ratio"], target(name))]
                        if r else ["", "", ""])
            rows.append(row)
        return table(header, rows)

    def library_table(self, setting):
        return self.comparison_table("operation", self.cases, CASE_TITLES.get,
                                     self.setting_by[setting], "library_ms", "direct_ms",
                                     ("library", "direct"), lambda c: target_of(setting, c))

    def settings_table(self):
        """The ratios of the three settings side by side, for each token size."""
        present = [(k, t) for k, t in SETTINGS if self.setting_by[k]]
        header = ["operation"]
        for n in self.sizes:
            header += [f"{title} ({n})" for _, title in present]
        rows = []
        for c in self.cases:
            row = [CASE_TITLES[c]]
            for n in self.sizes:
                for key, _ in present:
                    r = self.setting_by[key].get((c, n))
                    row.append(fmt_target(r["ratio"], target_of(key, c)) if r else "")
            rows.append(row)
        return table(header, rows)

    def target_summary(self):
        lines = []
        for key, cases, target, what in [
                ("file", FILE_TARGET_CASES, FILE_TARGET,
                 "with the log to a file, for the PIN check, decrypt and sign"),
                ("floor", ALL_CASES, FLOOR_TARGET,
                 "with the debug lines compiled out, for every operation")]:
            cells = [self.setting_by[key].get((c, n)) for c in cases for n in self.sizes]
            cells = [r for r in cells if r]
            if not cells:
                lines.append(f"- Target ≤ {target:.2f} {what}: not measured in this run.")
                continue
            missed = [r for r in cells if float(r["ratio"]) > target]
            worst = max(cells, key=lambda r: float(r["ratio"]))
            lines.append(f"- Target ≤ {target:.2f} {what}: {len(cells) - len(missed)} of "
                         f"{len(cells)} figures met, {len(missed)} missed (highest: "
                         f"{CASE_TITLES[worst['case']]} with {worst['certs']} extra "
                         f"certificates, {float(worst['ratio']):.4f}).")
        return "\n".join(lines)

    def gap_ms(self, setting, c, n):
        r = self.setting_by[setting].get((c, n))
        return float(r["library_ms"]) - float(r["direct_ms"]) if r else None

    def costs(self, sink):
        return {r["lines_of"]: r for r in self.line_cost if r["sink"] == sink}

    def sinks(self):
        return list(dict.fromkeys(r["sink"] for r in self.line_cost))

    def line_cost_table(self):
        sinks = self.sinks()
        header = ["sink", "ns per line (all the operations' lines)", "bytes per line"]
        rows = []
        for sink in sinks:
            cost = [r for r in self.line_cost if r["sink"] == sink and r["lines_of"] in ALL_CASES]
            lines = sum(int(r["lines"]) for r in cost)
            us = sum(float(r["us_per_call"]) for r in cost)
            size = sum(float(r["bytes_per_line"]) * int(r["lines"]) for r in cost)
            if lines:
                rows.append([sink, f"{us / lines * 1e3:,.0f}", f"{size / lines:.0f}"])
        rows.append(["compiled out", "0 (no call, no formatting)", "0"])
        return table(header, rows)

    def call_log_table(self):
        """Per operation: its lines, what they cost on each sink, and what the benchmark
        measured between the file and the compiled-out build."""
        sinks = self.sinks()
        n0 = self.sizes[0] if self.sizes else 0
        header = ["operation", "lines"] + [f"µs, {s}" for s in sinks]
        header += ["lines, compiled out", f"measured: file − compiled out, µs ({n0})"]
        rows = []
        for c in self.cases:
            first = self.costs(sinks[0]).get(c) if sinks else None
            if not first:
                continue
            row = [CASE_TITLES[c], first["lines"]]
            row += [f"{float(self.costs(s)[c]['us_per_call']):.0f}" if c in self.costs(s) else ""
                    for s in sinks]
            row.append(str(self.floor_lines.get(c, "")))
            gap_file, gap_floor = self.gap_ms("file", c, n0), self.gap_ms("floor", c, n0)
            row.append(f"{(gap_file - gap_floor) * 1e3:+.0f}"
                       if gap_file is not None and gap_floor is not None else "")
            rows.append(row)
        return table(header, rows)

    def native_share_table(self):
        sinks = self.sinks()
        n0 = self.sizes[0] if self.sizes else 0
        header = ["input bytes", "key", "lines", "`decrypt` native, ms (JNI, log to a file)"]
        for sink in sinks:
            header += [f"the lines, µs, {sink}", f"share, {sink}"]
        rows = []
        for block, call, bits in NATIVE_BLOCKS:
            j = self.jni_by.get((call, n0))
            row = [str(block), bits, str(block), fmt_ms(j["jni_ms"]) if j else ""]
            for sink in sinks:
                r = self.costs(sink).get(f"decrypt-native-{block}")
                us = float(r["us_per_call"]) if r else None
                row += [f"{us:.0f}" if us is not None else "",
                        f"{us / 1e3 / float(j['jni_ms']) * 100:.1f} %" if us is not None and j
                        else ""]
            rows.append(row)
        return table(header, rows)

    def line_vs_write_table(self):
        header = ["sink", "lines of", "lines", "ns per line, log", "ns per line, bare write(2)",
                  f"log × (≤ {LINE_WRITE_TARGET:.2f})", "middle half of the rounds"]
        titles = dict(CASE_TITLES)
        titles.update({f"decrypt-native-{block}": f"the decrypt native, {block} input bytes"
                       for block, _, _ in NATIVE_BLOCKS})
        rows = [[r["sink"], titles.get(r["lines_of"], r["lines_of"]), r["lines"],
                 f"{float(r['log_ns_per_line']):,.0f}", f"{float(r['write_ns_per_line']):,.0f}",
                 fmt_target(r["ratio"], LINE_WRITE_TARGET),
                 f"{float(r['ratio_p25']):.3f} to {float(r['ratio_p75']):.3f}"]
                for r in self.line_vs_write]
        return table(header, rows)

    def line_vs_write_section(self):
        if not self.line_vs_write:
            return ""
        met = sum(1 for r in self.line_vs_write if float(r["ratio"]) <= LINE_WRITE_TARGET)
        return f"""
### A line against a bare `write(2)` of its bytes

`qorv_bench --line-vs-write` logs the same records, on each sink, side by side with one bare
`write(2)` of each record's bytes (its prefixed lines, as the log writes them) to the same
sink, round by round, each side first in every other round; medians of 301 rounds. The ratio
is what the log adds to the write it cannot avoid: the formatting, the prefix, the assembly of
the record and its lock. Target: at most {LINE_WRITE_TARGET:.2f} for every case on every sink;
{met} of {len(self.line_vs_write)} figures met.

{self.line_vs_write_table()}
"""

    def line_cost_section(self):
        if not self.line_cost:
            return ""
        n0 = self.sizes[0] if self.sizes else 0
        run = dict(self.log_run)
        measured = (f"\n\nMeasured at commit {run.get('Commit', '?')} on {run.get('Date', '?')}, "
                    f"load {run.get('Load', '?')} (`scripts/bench.sh --log-only` rewrites this "
                    "section alone)." if run else "")
        return f"""
## The log's cost per line{measured}

`qorv_bench --line-cost` replays, on each sink, the records of one library call of every case
(each record's priority, tag and text through `__android_log_print`, formatted with `"%s"`) and
the decrypt native's line per input byte as the native writes it; medians of 101 rounds. A
call's log costs its lines times the cost of a line on its sink: one formatting and one
`write(2)` per record, as the platform's log does; with the debug lines compiled out a debug
line costs nothing at all, not even its arguments.

{self.line_cost_table()}

Per operation, on a token with {n0} extra certificates: the lines of one call, what they cost
on each sink, the lines that remain with the debug lines compiled out (warnings and errors
only), and, for comparison, the gap between the library's extra time with the log to a file
and with the debug lines compiled out, as the benchmark above measured it.

{self.call_log_table()}
{self.line_vs_write_section()}
### The decrypt native's line per input byte

`native_decrypt` writes one debug line per input byte ("inputdata[%d] = %d"): 256 lines for a
2048-bit block, 512 for a 4096-bit one. Their cost on each sink, and their share of the
native's whole call (the `decrypt` native measured through JNI on the token with {n0} extra
certificates, PKCS #1 padding, the log to a file):

{self.native_share_table()}
"""

    def jni_table(self):
        return self.comparison_table("call", JNI_CALLS, lambda c: JNI_TITLES.get(c, f"`{c}`"),
                                     self.jni_by, "jni_ms", "c_ms", ("JNI", "C"),
                                     lambda c: JNI_TARGET)

    def sun_table(self):
        header = ["operation"]
        for n in self.sizes:
            header += [f"SunPKCS11 ms ({n})", f"library ms ({n})", f"× ({n})"]
        rows = []
        for c in ["encrypt-pkcs1-2048", "decrypt-pkcs1-2048", "encrypt-pkcs1-4096",
                  "decrypt-pkcs1-4096"]:
            if not any((c, n) in self.sun_by for n in self.sizes):
                continue
            row = [CASE_TITLES[c]]
            for n in self.sizes:
                s = self.sun_by.get((c, n))
                l = self.lib_by.get((c, n))
                row += [fmt_ms(s["ms"]) if s else "", fmt_ms(l["library_ms"]) if l else "",
                        f"{float(l['library_ms']) / float(s['ms']):.1f}" if s and l else ""]
            rows.append(row)
        return table(header, rows)

    def instruction_table(self):
        sizes = sorted({int(r["certs"]) for r in self.instr})
        header = ["operation"] + [f"own ({n})" for n in sizes] + [f"log ({n})" for n in sizes]
        header += [f"log lines ({n})" for n in sizes]
        header += [f"runtime ({sizes[0]})", f"total ({sizes[0]})"]
        rows = []
        for c in ALL_CASES:
            if not any((c, n) in self.instr_by for n in sizes):
                continue
            row = [CASE_TITLES[c]]
            for field in ("own", "log", "log_lines"):
                for n in sizes:
                    r = self.instr_by.get((c, n))
                    row.append(fmt_count(r[field]) if r else "")
            first = self.instr_by.get((c, sizes[0]))
            row += [fmt_count(first["runtime"]), fmt_count(first["total"])] if first else ["", ""]
            rows.append(row)
        return table(header, rows)

    def growth_table(self):
        header = ["operation"] + [f"library − direct, ms ({n})" for n in self.sizes]
        header += [f"direct ×, {n} vs {self.sizes[0]}" for n in self.sizes[1:]]
        rows = []
        for c in self.cases:
            row = [CASE_TITLES[c]]
            for n in self.sizes:
                gap = self.gap_ms("file", c, n)
                row.append(f"{gap:+.3f}" if gap is not None else "")
            base = self.lib_by.get((c, self.sizes[0]))
            for n in self.sizes[1:]:
                r = self.lib_by.get((c, n))
                row.append(f"{float(r['direct_ms']) / float(base['direct_ms']):.1f}"
                           if r and base else "")
            rows.append(row)
        return table(header, rows)

    def misses(self):
        lines = []
        for key, _ in SETTINGS:
            for c in self.cases:
                for n in self.sizes:
                    r = self.setting_by[key].get((c, n))
                    target = target_of(key, c)
                    if r and target is not None and float(r["ratio"]) > target:
                        lines.append(self.explain_library_miss(key, c, n, r, target))
        for call in JNI_CALLS:
            for n in self.sizes:
                r = self.jni_by.get((call, n))
                if r and float(r["ratio"]) > JNI_TARGET:
                    lines.append(
                        f"- {JNI_TITLES.get(call, f'`{call}`')} with {n} extra certificates: the "
                        f"JNI path takes {float(r['jni_ms']) - float(r['c_ms']):.3f} ms more "
                        f"than the C path (ratio {float(r['ratio']):.4f}, middle half of the "
                        f"per-call ratios {float(r['ratio_p25']):.3f} to "
                        f"{float(r['ratio_p75']):.3f})."
                        + (" " + JNI_NOTES[call] if call in JNI_NOTES else ""))
        r = self.provider.get("sha256withrsa")
        if r and float(r["ratio"]) > PROVIDER_TARGET:
            lines.append(
                f"- `SHA256withRSA` through the provider takes "
                f"{float(r['provider_ms']) - float(r['other_ms']):.3f} ms more than "
                f"`Card.encrypt` (ratio {float(r['ratio']):.3f}, middle half of the per-call "
                f"ratios {float(r['ratio_p25']):.3f} to {float(r['ratio_p75']):.3f}).")
        ratio = self.ec_ratio("signature")
        if ratio is not None and ratio > EC_SIGNATURE_TARGET:
            lines.append(self.ec_signature_goal()
                         + " The check is a full ECDSA verification (a sum of two multiples of "
                         "points on the curve, in Java), where SoftHSM2's signature is one "
                         "multiple in OpenSSL's native code: no check of the signature fits in "
                         f"{(EC_SIGNATURE_TARGET - 1) * 100:.0f} % of that signature."
                         + self.ec_sunec_note())
        for r in self.constant_time:
            if abs(float(r["t"])) >= T_BOUND:
                lines.append(
                    f"- {r['operation']}, {block_pair(r)}: |t| = {abs(float(r['t'])):.2f} "
                    f"against < {T_BOUND}; the mean times differ by "
                    f"{float(r['mean_ns_b']) - float(r['mean_ns_a']):+.1f} ns "
                    f"({float(r['mean_ns_a']):,.1f} against {float(r['mean_ns_b']):,.1f} ns).")
        return lines

    def constant_time_table(self):
        rows = []
        for r in self.constant_time:
            t = float(r["t"])
            rows.append([r["operation"], block_pair(r), f"{int(r['calls_a']):,}",
                         f"{int(r['calls_b']):,}", f"{float(r['mean_ns_a']):,.1f}",
                         f"{float(r['mean_ns_b']):,.1f}",
                         f"{float(r['mean_ns_b']) - float(r['mean_ns_a']):+.1f}",
                         f"{t:.2f} met" if abs(t) < T_BOUND else f"**{t:.2f} missed**"])
        return table(["operation", "blocks: A against B", "calls A", "calls B", "mean ns A",
                      "mean ns B", "B − A, ns", "t"], rows)

    def constant_time_section(self):
        run = dict(self.constant_time_run)
        measured = (f" Measured at commit {run.get('Commit', '?')} on {run.get('Date', '?')}, "
                    f"load {run.get('Load', '?')}, {run.get('Calls', '?')} calls a comparison."
                    if run else "")
        def within(rows):
            return f"{sum(abs(float(r['t'])) < T_BOUND for r in rows)} of {len(rows)}"
        results = [r for r in self.constant_time if refusal_against_result(r)]
        others = [r for r in self.constant_time if not refusal_against_result(r)]
        return f"""
## Decryption's time against where a block is wrong

Whether the provider's time tells where a decrypted block is wrong, as dudect asks it
(`org.qorv.provider.ConstantTimeBench`; `scripts/bench.sh --constant-time-only` runs this step
alone and rewrites this section from its run): one operation on blocks of two kinds, drawn at
random call by call, each call timed, and the two distributions compared with Welch's t-test;
|t| below {T_BOUND} says the two cannot be told apart. The blocks are 512 bytes (a 4096-bit
key) and hold a 48-byte message, a TLS premaster secret's length; each wrong block differs from
a right one at one place. The operations: the PKCS #1 v1.5 unpadding and the OAEP decoding
alone; the TLS premaster unwrap (`UNWRAP_MODE` with the JDK's
`TlsRsaPremasterSecretParameterSpec`, which never refuses); `DECRYPT_MODE`, which the JDK's TLS
server uses for a provider not its own, its refusal caught as that server catches it. The
ciphers run over a card of the benchmark's own that hands back the block prepared for each
ciphertext, so the times are the provider's alone: a card's raw decryption does the same work
whatever the padding holds. Each operation's first block is compared with itself (the
measurement's own spread), then with the others. Means are over the calls at or below the 90th
percentile of both kinds together, which drops the collector's and the machine's
interruptions; t is taken over the same calls.{measured}

Within the bound: {within(others)} comparisons of a block with itself or with one wrong
elsewhere, {within(results)} of a `DECRYPT_MODE` refusal with a result.

{self.constant_time_table()}
"""

    def provider_labels_table(self):
        rows = []
        for r in self.provider_times:
            key = (r["labels"], r["case"])
            c = self.provider_counts.get(key, {})
            rows.append([r["labels"], PROVIDER_CASES.get(r["case"], r["case"]),
                         c.get("calls", "?"), c.get("private_key_ops", "?"),
                         c.get("logins", "?"), fmt_ms(r["ms"]),
                         f"{float(r['p25']):.3f} to {float(r['p75']):.3f}", r["rounds"]])
        return table(["labels", "from a fresh load", "card calls", "private-key operations",
                      "logins", "ms", "middle half, ms", "rounds"], rows)

    def provider_handshake_text(self):
        hs = self.provider.get("tls13-handshake")
        pss = self.provider.get("software-pss")
        if not hs or not pss:
            return ""
        card, soft = float(hs["provider_ms"]), float(hs["other_ms"])
        encrypt, soft_sign = float(pss["other_ms"]), float(pss["provider_ms"])
        extra = card - soft
        expected = encrypt - soft_sign
        rows = [
            ["TLS 1.3 handshake, card key (SunX509)", fmt_ms(card)],
            ["the same, the key pair in software (SunX509)", fmt_ms(soft)],
            ["ratio, card over software (middle half of the per-round ratios)",
             f"{float(hs['ratio']):.2f} ({float(hs['ratio_p25']):.2f} to "
             f"{float(hs['ratio_p75']):.2f}, {hs['rounds']} rounds)"],
            ["the card's extra time", f"{extra:+.3f}"],
            ["one stand-alone `Card.encrypt` (raw, 2048 bits)", fmt_ms(encrypt)],
            ["the software RSASSA-PSS signature it replaces", fmt_ms(soft_sign)],
            ["what the signature alone explains: `Card.encrypt` − software signature",
             f"{expected:+.3f}"],
            ["the rest, the provider's own share of the extra", f"{extra - expected:+.3f}"],
        ]
        return table(["", "ms"], rows)

    def provider_signature_table(self):
        rows = []
        sig, check = self.provider.get("sha256withrsa"), self.provider.get("signature-check")
        if sig:
            rows.append(["`SHA256withRSA`, 1 KB, through the provider", fmt_ms(sig["provider_ms"]),
                         "`Card.encrypt` with the DigestInfo", fmt_ms(sig["other_ms"]),
                         fmt_target(sig["ratio"], PROVIDER_TARGET), sig["rounds"]])
        if check:
            rows.append(["a signature's check: one public-key operation (SunJCE) that recovers "
                         "the DigestInfo", fmt_ms(check["provider_ms"]),
                         "`Card.encrypt` with the DigestInfo", fmt_ms(check["other_ms"]),
                         f"{float(check['ratio']):.4f}", check["rounds"]])
        return table(["what", "ms", "against", "ms", "ratio", "rounds"], rows)

    def provider_section(self):
        run = dict(self.provider_run)
        measured = (f"\n\nMeasured at commit {run.get('Commit', '?')} on {run.get('Date', '?')}, "
                    f"load {run.get('Load', '?')}." if run else "")
        labels = ""
        if self.provider_times:
            labels = f"""
### From a fresh load, by the number of labels

Each case starts with a new `KeyStore.load` on a token of that many key pairs (2048 bits; the
client's key among them): the load alone; a listing, the questions `keytool -list` asks of
every alias (`isKeyEntry`, `getCreationDate`, `getCertificate`); and the first TLS 1.3
handshake with client authentication through `KeyManagerFactory("PKIX")`, as an application
makes it, against the server below. Card calls, private-key operations (the encrypt and
decrypt natives) and logins are counted in the library's log in a run of their own
(`org.qorv.test.CardCalls`, as the JVM tests count them); the times come from a run with the
log to `/dev/null`. The handshake needs one private-key operation; a listing needs none.

{self.provider_labels_table()}
"""
        handshake = self.provider_handshake_text()
        if handshake:
            handshake = f"""
### The handshake: the card's key against software

A full TLS 1.3 handshake each time (no resumption), on loopback against a JDK server that
requires the client's certificate, with the same key pair on the card or in software. Both
clients and the server hold their keys the same way: `KeyManagerFactory("SunX509")` reads each
key once at init and keeps it. (The PKIX key manager over a PKCS #12 store names its alias
afresh at every handshake, so its cache never hits and it derives and decrypts the stored key
again each time, some milliseconds on each side, which made software look slower than the
card.) The card's side pays one private-key operation on the card (a whole stand-alone native
call) for its CertificateVerify where software signs in the JVM; that difference, measured
alone, is set against the card's extra time, and what remains is the provider's own.

{handshake}
"""
        return f"""
## The JCA provider

Milliseconds are medians of timed rounds after a warm-up, pairs timed alternately, on tokens of
their own (`org.qorv.bench.ProviderBench`; `scripts/bench.sh --provider-only` runs this step
alone and rewrites this section from its run).{measured}
{labels}{handshake}
### Signatures

The provider's signature against `Card.encrypt` with the same DigestInfo (both pay the digest;
target: within 5 %), and the check of a signature against the label's certificate, a
public-key operation, as a share of the card's signature.

{self.provider_signature_table()}
"""

    def side_ratio(self, step, n):
        p, q = self.side.get(("provider", n, step)), self.side.get(("sunpkcs11", n, step))
        return float(p["ms"]) / float(q["ms"]) if p and q else None

    def side_table(self, sizes):
        header = ["step"]
        for n in sizes:
            header += [f"provider ms ({n})", f"SunPKCS11 ms ({n})", f"ratio ({n})"]
        rows = []
        for step, title in SIDE_STEPS.items():
            if not any(("provider", n, step) in self.side for n in sizes):
                continue
            row = [title]
            for n in sizes:
                p, q = self.side.get(("provider", n, step)), self.side.get(("sunpkcs11", n, step))
                ratio = self.side_ratio(step, n)
                target = SIDE_SIGNATURE_TARGET if step == "signature" else None
                row += [fmt_ms(p["ms"]) if p else "", fmt_ms(q["ms"]) if q else "",
                        fmt_target(ratio, target) if ratio is not None else ""]
            rows.append(row)
        return table(header, rows)

    def side_goals(self, sizes):
        lines = []
        for n in sizes:
            ratio = self.side_ratio("signature", n)
            if ratio is None:
                continue
            p, q = self.side[("provider", n, "signature")], self.side[("sunpkcs11", n, "signature")]
            lines.append(f"- A signature within {SIDE_SIGNATURE_TARGET:.2f} of SunPKCS11's with "
                         f"{n} certificates more: {verdict(ratio, SIDE_SIGNATURE_TARGET)}, "
                         f"{ratio:.3f} ({fmt_ms(p['ms'])} "
                         f"against {fmt_ms(q['ms'])} ms; middle half {fmt_ms(p['p25'])} to "
                         f"{fmt_ms(p['p75'])} against {fmt_ms(q['p25'])} to {fmt_ms(q['p75'])}).")
        n = LOAD_ALIASES_CERTS
        load, aliases = self.side.get(("provider", n, "load")), self.side.get(
            ("provider", n, "first-aliases"))
        if load and aliases:
            total = float(load["ms"]) + float(aliases["ms"])
            lines.append(f"- `load` plus the first `aliases()` with {n:,} certificates more "
                         f"within {LOAD_ALIASES_TARGET_MS / 1000:.0f} s: "
                         f"{verdict(total, LOAD_ALIASES_TARGET_MS)}, "
                         f"{total:,.0f} ms ({fmt_ms(load['ms'])} + {fmt_ms(aliases['ms'])}; "
                         f"{aliases['aliases']} aliases).")
        else:
            lines.append(f"- `load` plus the first `aliases()` with {n:,} certificates more: "
                         "not measured in this run.")
        return "\n".join(lines)

    def side_series_table(self):
        """Per side, token and step: the medians of the warm-up's blocks of rounds."""
        runs = {}
        for r in self.side_series:
            runs.setdefault((r["side"], int(r["certs"]), r["step"]), []).append(r)
        names = dict(SIDES)
        rows = []
        for (side, n, step), blocks in runs.items():
            size = int(blocks[0]["rounds"])
            measured = self.side.get((side, n, step))
            rows.append([names.get(side, side), n, step, size, len(blocks) * size,
                         ", ".join(f"{float(b['median_ms']):.3f}" for b in blocks),
                         fmt_ms(measured["ms"]) if measured else ""])
        return table(["side", "certificates more", "step", "rounds a block", "warm-up rounds",
                      "medians of the blocks, ms", "then measured, ms"], rows)

    def tls_steady_text(self):
        t = self.tls_steady
        if not all(c in t for c in TLS_STEADY_CASES):
            return ("A TLS 1.3 handshake with the card's key against software in steady state: "
                    "not measured in this run.")
        ms = {c: float(t[c]["ms"]) for c in TLS_STEADY_CASES}
        extra = ms["tls13-card"] - ms["tls13-software"]
        signature = ms["pss-held-session"]
        ratio = extra / signature
        own = extra - (signature - ms["pss-software"])
        rows = [[title, fmt_ms(t[c]["ms"]), f"{fmt_ms(t[c]['p25'])} to {fmt_ms(t[c]['p75'])}",
                 t[c]["rounds"]] for c, title in TLS_STEADY_CASES.items()]
        series = {}
        for r in self.tls_series:
            series.setdefault(r["case"], []).append(f"{float(r['median_ms']):.3f}")
        series_rows = [[TLS_STEADY_CASES.get(c, c), ", ".join(v)] for c, v in series.items()]
        first = next(iter(t.values()))
        block = self.tls_series[0]["rounds"] if self.tls_series else "?"
        settled = "settled" if first["settled"] == "yes" else "**did not settle**"
        return f"""### A TLS 1.3 handshake in steady state

On the token with no certificates more, in one JVM on the held session: a full TLS 1.3
handshake with client authentication on loopback (the server a JDK one with its key in
software, `KeyManagerFactory("SunX509")` on every side) with the card's key, the same handshake
with the key pair in software, the held session's RSASSA-PSS signature (what the client's
CertificateVerify asks of the card) and the same signature in software, the four timed in turn,
in blocks of {block} rounds until the last three medians of each lay
within 3 % ({first['warmup_rounds']} rounds of warm-up, {settled}), then {first['rounds']}
rounds (`ProviderBench steady`).

- The card's extra time in the handshake within {TLS_EXTRA_TARGET:.2f} held-session
  signatures: {verdict(ratio, TLS_EXTRA_TARGET)}, {extra:.3f} ms over software against one
  signature of {signature:.3f} ms, {ratio:.2f} times. The signature's own difference from software's
  ({signature - ms['pss-software']:.3f} ms) leaves {own:.3f} ms for the rest of the card's path.

{table(["case", "ms", "middle half", "rounds"], rows)}

The warm-up's medians of each block, ms (`tls-steady-series.tsv`):

{table(["case", "medians of the blocks"], series_rows)}
"""

    def side_by_side_section(self):
        run = dict(self.side_run)
        sizes = sorted({n for _, n, _ in self.side})
        steady = [n for n in sizes if ("provider", n, "signature") in self.side]
        cold = [n for n in sizes if n not in steady]
        aliases = {n: (self.side.get(("provider", n, "first-aliases"), {}).get("aliases", "?"),
                       self.side.get(("sunpkcs11", n, "first-aliases"), {}).get("aliases", "?"))
                   for n in sizes}
        listed = "; ".join(f"{n} more: {a} against {b}" for n, (a, b) in aliases.items())
        cold_text = ""
        if cold:
            cold_text = f"""
With {", ".join(f"{n:,}" for n in cold)} certificates more, the steps up to the first signature
only:

{self.side_table(cold)}
"""
        return f"""
## The provider's held session against SunPKCS11

The provider on its held session against the JDK's SunPKCS11 (configured with the SoftHSM2
module and its first slot) on the same token: the key `k2048` with its certificate, and 0, 100,
500 or 1,000 certificates more (`org.qorv.bench.SideBySideBench`; `scripts/bench.sh
--side-by-side-only` runs this step alone and rewrites this section from its run). Each side
runs in a JVM of its own, the provider's first, then SunPKCS11's on the same token: the token
refuses a second login while the first one is held. The steps from the start are timed once
each, as an application meets them once (single observations, so rougher than the rest); the
further signatures and decryptions are timed in steady state: blocks of rounds until the
medians of the last three blocks lie within 3 % of each other (the series below), then 1,000
rounds, whose median is given. SHA256withRSA and `RSA/ECB/PKCS1Padding` are asked of each
provider by name. Measured at commit {run.get('Commit', '?')} on {run.get('Date', '?')}, load
{run.get('Load', '?')}.

{self.side_goals(sizes)}

{self.side_table(steady)}
{cold_text}
SunPKCS11's `aliases()` lists only the key entries and certificates marked trusted, so it
answers from what its `load` read, while the provider lists every certificate's label (aliases
listed, provider against SunPKCS11: {listed}): the first `aliases()` and the listing are not
the same work on the two sides.

The warm-up's series, the medians of each block of rounds until they settled
(`side-by-side-series.tsv`):

{self.side_series_table()}

{self.tls_steady_text()}
"""

    def ec_ratio(self, step):
        p, q = self.ec_side.get(("provider", step)), self.ec_side.get(("sunpkcs11", step))
        return float(p["ms"]) / float(q["ms"]) if p and q else None

    def ec_side_table(self):
        rows = []
        for step, title in EC_SIDE_STEPS.items():
            p, q = self.ec_side.get(("provider", step)), self.ec_side.get(("sunpkcs11", step))
            if not p and not q:
                continue
            ratio = self.ec_ratio(step)
            target = EC_SIGNATURE_TARGET if step == "signature" else None
            rows.append([title, fmt_ms(p["ms"]) if p else "", fmt_ms(q["ms"]) if q else "",
                         fmt_target(ratio, target) if ratio is not None else ""])
        return table(["step", "provider ms", "SunPKCS11 ms", "ratio"], rows)

    def ec_signature_goal(self):
        ratio = self.ec_ratio("signature")
        if ratio is None:
            return ("- A held-session SHA256withECDSA signature within "
                    f"{EC_SIGNATURE_TARGET:.2f} of SunPKCS11's: not measured in this run.")
        p, q = self.ec_side[("provider", "signature")], self.ec_side[("sunpkcs11", "signature")]
        text = (f"- A held-session SHA256withECDSA signature within {EC_SIGNATURE_TARGET:.2f} of "
                f"SunPKCS11's, the check included: {verdict(ratio, EC_SIGNATURE_TARGET)}, "
                f"{ratio:.3f} ({fmt_ms(p['ms'])} against {fmt_ms(q['ms'])} ms; middle half "
                f"{fmt_ms(p['p25'])} to {fmt_ms(p['p75'])} against {fmt_ms(q['p25'])} to "
                f"{fmt_ms(q['p75'])}).")
        check = self.ec_side.get(("provider", "check"))
        if check:
            c, pm, qm = float(check["ms"]), float(p["ms"]), float(q["ms"])
            text += (f" The check alone takes {c:.3f} ms, {c / qm:.1f} times SunPKCS11's whole "
                     f"signature; SunPKCS11's signature with the same check would take "
                     f"{qm + c:.3f} ms, against which the provider's is "
                     f"{pm / (qm + c):.3f} ({pm - qm - c:+.3f} ms).")
        return text

    def ec_sunec_note(self):
        sunec = self.ec_side.get(("provider", "check-sunec"))
        own = self.ec_side.get(("provider", "check"))
        if not sunec or not own:
            return ""
        return (f" SunEC's `NONEwithECDSA`, which made the check before the provider's own P-256 "
                f"check, takes {float(sunec['ms']):.3f} ms for it, "
                f"{float(sunec['ms']) / float(own['ms']):.1f} times the provider's "
                f"{float(own['ms']):.3f} ms.")

    def ec_series_table(self):
        runs = {}
        for r in self.ec_side_series:
            runs.setdefault((r["side"], r["step"]), []).append(r)
        names = dict(SIDES)
        rows = []
        for (side, step), blocks in runs.items():
            size = int(blocks[0]["rounds"])
            measured = self.ec_side.get((side, step))
            rows.append([names.get(side, side), step, size, len(blocks) * size,
                         ", ".join(f"{float(b['median_ms']):.3f}" for b in blocks),
                         fmt_ms(measured["ms"]) if measured else ""])
        return table(["side", "step", "rounds a block", "warm-up rounds",
                      "medians of the blocks, ms", "then measured, ms"], rows)

    def ec_tls_text(self):
        t = self.ec_tls
        if not all(c in t for c in EC_TLS_STEADY_CASES):
            return ("A TLS 1.3 handshake with the card's EC key against software in steady "
                    "state: not measured in this run.")
        ms = {c: float(t[c]["ms"]) for c in EC_TLS_STEADY_CASES}
        extra = ms["tls13-card"] - ms["tls13-software"]
        signature = ms["ecdsa-held-session"]
        ratio = extra / signature
        rows = [[title, fmt_ms(t[c]["ms"]), f"{fmt_ms(t[c]['p25'])} to {fmt_ms(t[c]['p75'])}",
                 t[c]["rounds"]] for c, title in EC_TLS_STEADY_CASES.items()]
        series = {}
        for r in self.ec_tls_series:
            series.setdefault(r["case"], []).append(f"{float(r['median_ms']):.3f}")
        series_rows = [[EC_TLS_STEADY_CASES.get(c, c), ", ".join(v)] for c, v in series.items()]
        first = next(iter(t.values()))
        block = self.ec_tls_series[0]["rounds"] if self.ec_tls_series else "?"
        settled = "settled" if first["settled"] == "yes" else "**did not settle**"
        return f"""### A TLS 1.3 handshake with the EC key in steady state

On the same token, in one JVM on the held session, as for the RSA key above: a full TLS 1.3
handshake with client authentication on loopback (the server a JDK one with an RSA key in
software, `KeyManagerFactory("SunX509")` on every side), in which the client's CertificateVerify
is signed by `ecdsa_secp256r1_sha256`, with the card's key and with the key pair in software,
the held session's SHA256withECDSA signature and the same signature in software (SunEC), the
four timed in turn, in blocks of {block} rounds until the last three medians of each lay within
3 % ({first['warmup_rounds']} rounds of warm-up, {settled}), then {first['rounds']} rounds
(`ProviderBench steady ... ec`).

- The card's extra time in the handshake within {TLS_EXTRA_TARGET:.2f} held-session
  signatures: {verdict(ratio, TLS_EXTRA_TARGET)}, {extra:+.3f} ms against software, where one
  held-session signature takes {signature:.3f} ms ({ratio:.2f} times). {self.ec_tls_reason(ms)}

{table(["case", "ms", "middle half", "rounds"], rows)}

The warm-up's medians of each block, ms (`ec-tls-steady-series.tsv`):

{table(["case", "medians of the blocks"], series_rows)}
"""

    @staticmethod
    def ec_tls_reason(ms):
        """Why the card's handshake takes what it takes against software's: the signatures."""
        card, software = ms["ecdsa-held-session"], ms["ecdsa-software"]
        if card < software:
            return (f"The card's handshake is the faster: its signature ({card:.3f} ms, the "
                    f"check included) takes less than SunEC's in software ({software:.3f} ms).")
        return (f"The held session's signature takes {card - software:.3f} ms more than SunEC's "
                f"in software ({software:.3f} ms).")

    def ec_agreement_note(self):
        if ("provider", "agreement") in self.ec_side and ("sunpkcs11", "agreement") \
                not in self.ec_side:
            return ("\nSunPKCS11 has no agreement row: its ECDH fails on SoftHSM2 (\"Could not "
                    "derive key\", `CKR_ATTRIBUTE_SENSITIVE` when it reads the derived secret's "
                    "value), so the provider's agreement stands alone.\n")
        return ""

    def ec_section(self):
        run = dict(self.ec_run)
        return f"""
## An EC key: the held session against SunPKCS11

The provider on its held session against SunPKCS11 on a SoftHSM2 token of one P-256 key, `p256`,
with its self-signed certificate (`org.qorv.bench.SideBySideBench ... ec`; `scripts/bench.sh
--ec-only` runs this step alone and rewrites this section from its run), each side in a JVM of
its own as above: the steps from the start once each, then in steady state (blocks of 100 rounds
until the last three medians lie within 3 %, then 1,000 rounds) each further SHA256withECDSA
signature, the provider's check of one signature alone, and each further ECDH agreement with a
peer's key made in software. SoftHSM2 offers `CKM_ECDSA` alone, so both sides digest in Java and
make the same `C_Sign` over the digest; the provider then checks the signature against the
certificate's key before it gives it out, which SunPKCS11 does not. Measured at commit
{run.get('Commit', '?')} on {run.get('Date', '?')}, load {run.get('Load', '?')}.

{self.ec_signature_goal()}

{self.ec_side_table()}
{self.ec_agreement_note()}
The warm-up's series (`ec-side-by-side-series.tsv`):

{self.ec_series_table()}

{self.ec_tls_text()}
"""

    def card_side_cell(self, side, delay, step):
        r = self.card_side.get((side, delay, step))
        if not r:
            return ["", ""]
        if r["result"] != "works":
            return [r["result"], ""]
        return [f"{float(r['apdus']):g}", f"{float(r['ms']):.1f}"]

    def card_side_apdus(self, side, delay, steps):
        """The APDUs of steps taken one after the other, or None where one is missing or
        failed."""
        rows = [self.card_side.get((side, delay, s)) for s in steps]
        if any(r is None or r["result"] != "works" for r in rows):
            return None
        return sum(float(r["apdus"]) for r in rows)

    def card_side_goals(self, delays):
        lines = []
        for title, steps in [("`keytool -list` of one entry (start, load, listing)",
                              ["start", "load", "listing"]),
                             ("the first signature after start, all in (start, load, signature)",
                              ["start", "load", "first-signature"]),
                             ("each further signature", ["signature"]),
                             ("each further decryption", ["decryption"])]:
            for d in delays:
                ours = self.card_side_apdus("provider", d, steps)
                theirs = self.card_side_apdus("sunpkcs11", d, steps)
                if ours is None:
                    lines.append(f"- {title}, {d} ms an APDU: not measured for the provider.")
                elif theirs is None:
                    lines.append(f"- {title}, {d} ms an APDU: {ours:g} APDUs; SunPKCS11 has no "
                                 "figure to set against it (its row shows why).")
                else:
                    lines.append(f"- {title} in no more APDUs than SunPKCS11's, {d} ms an APDU: "
                                 f"{verdict(ours, theirs)}, {ours:g} against {theirs:g}.")
        for d in delays:
            again = self.card_side.get(("provider", d, "signature-after-reinsert"))
            opened = self.card_side_apdus("provider", d, ["load", "signature"])
            if again and again["result"] == "works" and opened is not None:
                lines.append(f"- The signature after the card was pulled out and put back works "
                             f"at no more than one fresh open's cost (`load` and a signature), "
                             f"{d} ms an APDU: {verdict(float(again['apdus']), opened)}, "
                             f"{float(again['apdus']):g} against "
                             f"{opened:g} APDUs; SunPKCS11 fails there (below).")
            else:
                lines.append(f"- The signature after the card was pulled out and put back, {d} ms "
                             "an APDU: **missed**, it did not work (below).")
        return "\n".join(lines)

    def card_side_section(self):
        run = dict(self.card_side_run)
        delays = sorted({d for _, d, _ in self.card_side})
        header = ["step"]
        for d in delays:
            header += [f"provider APDUs ({d} ms)", f"provider ms ({d} ms)",
                       f"SunPKCS11 APDUs ({d} ms)", f"SunPKCS11 ms ({d} ms)"]
        rows = []
        for step, title in CARD_SIDE_STEPS.items():
            row = [title]
            for d in delays:
                row += self.card_side_cell("provider", d, step)
                row += self.card_side_cell("sunpkcs11", d, step)
            rows.append(row)
        rounds = sorted({int(r["rounds"]) for (_, _, s), r in self.card_side.items()
                         if s == "signature"})
        return f"""
## The provider's held session against SunPKCS11 on the virtual card

The virtual card of `scripts/pcsc-card.sh` (OpenSC over pcsc-lite, libcacard's CAC card),
APDUs counted by the card relay (its `status`), the card answering at once and with each
APDU 40 ms late (`delay 40`). Each side runs in a JVM of its own from its first card call
(`org.qorv.bench.CardSideBench`, a run of `scripts/bench.sh --card-only`): the provider on its
held session, and SunPKCS11 configured with OpenSC's module. The steps from the start are taken
once (the listing asks what `keytool -list -alias` asks of the KeyStore; `keytool` itself is
not run); further signatures and decryptions are the APDUs per call and the median ms of
{" or ".join(str(r) for r in rounds)} calls; then the relay pulls the card out and puts it
back, and the next signature is made with the same `Signature` object, then once more with a
new one. A failure is the row's result. Measured at commit {run.get('Commit', '?')} on
{run.get('Date', '?')}, load {run.get('Load', '?')}.

{self.card_side_goals(delays)}

{table(header, rows)}

SunPKCS11 over OpenSC's module on this card offers no `RSA/ECB/PKCS1Padding` cipher, so its
decryption row is that failure, not a figure.
"""

    def card_section(self):
        """The virtual card over pcsc-lite: APDUs and ms per native, at once and slowed; the
        library's APDUs against the direct sequence's; the provider's steps."""
        natives = [r for r in self.card_natives if not r["what"].startswith("provider")]
        delays = sorted({int(r["delay_ms"]) for r in natives})
        by = {(r["what"], int(r["delay_ms"])): r for r in natives}
        names = list(dict.fromkeys(r["what"] for r in natives))
        header = ["native"]
        for d in delays:
            header += [f"APDUs ({d} ms an APDU)", f"ms ({d} ms an APDU)"]
        rows = []
        for name in names:
            row = [f"`{name}`"]
            for d in delays:
                r = by.get((name, d))
                row += [f"{float(r['apdus']):.0f}", f"{float(r['ms']):.1f}"] if r else ["", ""]
            rows.append(row)
        apdu_rows = [[CASE_TITLES.get(r["case"], r["case"]), r["library_apdus"], r["direct_apdus"],
                      int(r["library_apdus"]) - int(r["direct_apdus"])] for r in self.card_apdus]
        added = sum(int(r["library_apdus"]) - int(r["direct_apdus"]) for r in self.card_apdus)
        provider_rows = [[r["what"].replace("provider: ", ""), f"{float(r['apdus']):.0f}",
                          f"{float(r['ms']):.1f}"]
                         for r in self.card_natives if r["what"].startswith("provider")]
        return f"""
## On a virtual card over PC/SC

The library through OpenSC's PKCS #11 module on the virtual card of `scripts/pcsc-card.sh`
(pcscd, vpcd, our relay to libcacard's CAC card); the card relay counts the command APDUs
(`org.qorv.bench.CardStackBench` and `qorv_bench --card`, `scripts/bench.sh --card-only` runs
this step alone). Each call initialises the module, and OpenSC reads the card anew, so a call
costs its APDUs whatever it asks; at 40 ms an APDU (the relay's `delay 40`, about a contact
card's pace) the APDUs set the time. Medians of 9 calls at once, 3 at 40 ms, after one to warm up.

{table(header, rows)}

The library's APDUs against the direct sequence of the same module calls (`bench/direct_sequence.cpp`),
one call each after a warm-up; the library adds {added} APDUs in all:

{table(["operation", "library APDUs", "direct APDUs", "added"], apdu_rows)}

The provider on the card, at once, one time each: the KeyStore's `load` (one login that checks
the PIN and lists the private keys, and the aliases), the listing after it (each alias's key
entry and certificate, as a `KeyManagerFactory` asks: the certificate's first read, and no
private-key operation), and a TLS 1.3 handshake with client authentication on loopback, its
own `load` and `KeyManagerFactory` included (the load, the certificate and one signature):

{table(["step", "APDUs", "ms"], provider_rows)}
"""

    def explain_library_miss(self, key, c, n, r, target):
        extra = float(r["library_ms"]) - float(r["direct_ms"])
        setting = dict(SETTINGS)[key]
        text = (f"- {CASE_TITLES[c]} with {n} extra certificates, {setting}: the library takes "
                f"{extra:.3f} ms more than the direct sequence (ratio {float(r['ratio']):.4f} "
                f"against ≤ {target:.2f}, middle half of the per-call ratios "
                f"{float(r['ratio_p25']):.3f} to {float(r['ratio_p75']):.3f}).")
        if key == "file":
            cost = self.costs("file").get(c)
            if cost:
                log_ms = float(cost["us_per_call"]) / 1e3
                per_line = float(cost["ns_per_line"])
                quiet = self.costs("formatted, not written").get(c)
                split = (f", of which formatting is {float(quiet['ns_per_line']):,.0f} ns and "
                         f"the one `write(2)` the rest" if quiet else "")
                allowed = (target - 1) * float(r["direct_ms"])
                text += (f" Its {int(cost['lines']):,} log lines cost {log_ms:.3f} ms on this "
                         f"sink ({per_line:,.0f} ns each{split}), "
                         f"{log_ms / float(r['direct_ms']) * 100:.1f} % of the direct "
                         f"sequence's {float(r['direct_ms']):.3f} ms, where the target leaves "
                         f"{allowed:.3f} ms for all the library adds"
                         + (": the lines alone are more than the target allows."
                            if log_ms > allowed else "."))
            floor = self.setting_by["floor"].get((c, n))
            if floor:
                text += (f" With the debug lines compiled out the ratio is "
                         f"{float(floor['ratio']):.4f}.")
        else:
            i = self.instr_by.get((c, n))
            lines = self.floor_lines.get(c)
            if i:
                text += (f" What remains is the library's own work (with every line kept "
                         f"{int(i['own']):,} instructions per call of its own and "
                         f"{int(i['runtime']):,} in the C and C++ runtime, less without the "
                         f"lines) and the forwarding stand-in of the maker's module")
                text += (f"; it writes {lines} log lines." if lines is not None else ".")
        if c in LIBRARY_NOTES and key == "file":
            text += " " + LIBRARY_NOTES[c].format(per_cert=self.lines_per_certificate(c))
        if float(r["ratio_p25"]) <= target:
            text += (" A quarter of the calls or more are within the target: noise of a shared "
                     "machine is part of it.")
        return text

    def check_summary(self, rel):
        lines = [l for l in self.check.splitlines() if " certs " in l]
        if not lines:
            return "The check of the call sequences was not run."
        different = [l.split()[0] + " (" + l.split()[2] + " extra certificates)"
                     for l in lines if "same calls" not in l]
        if not different:
            reordered = sum("another order" in l for l in lines)
            note = (f"; in {reordered} of them SoftHSM2 returned the objects of a search in "
                    f"another order to the two sides") if reordered else ""
            return (f"`qorv_bench --check` found the same module calls, with the same arguments, "
                    f"on both sides in all {len(lines)} cases{note} (`{rel}/check.txt`).")
        return ("`qorv_bench --check` found **different** calls for " + ", ".join(different) +
                f"; see `{rel}/check.txt`. Those ratios compare unlike sequences.")

    def lines_per_certificate(self, c):
        sizes = sorted(n for (case, n) in self.instr_by if case == c)
        if len(sizes) < 2:
            return "some"
        first, last = self.instr_by[(c, sizes[0])], self.instr_by[(c, sizes[-1])]
        return f"{(int(last['log_lines']) - int(first['log_lines'])) / (sizes[-1] - sizes[0]):.0f}"

    def plot(self, out_png):
        blocks = []
        titles = []
        for c in PLOTTED:
            if c not in self.cases:
                continue
            titles.append(CASE_TITLES[c])
            lines = []
            for n in self.sizes:
                r = self.lib_by.get((c, n))
                s = self.sun_by.get((c, n))
                if r:
                    lines.append(f"{n} {r['library_ms']} {r['direct_ms']} "
                                 f"{s['ms'] if s else 'NaN'}")
            blocks.append("\n".join(lines))
        if not blocks:
            return False
        with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as f:
            f.write("\n\n\n".join(blocks) + "\n")
            data = f.name
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plot.gp")
        try:
            names = ", ".join(f"'{t}'" for t in titles)
            setup = f"data='{data}'; out='{out_png}'; array titles[{len(titles)}] = [{names}]"
            subprocess.run(["gnuplot", "-e", setup, script],
                           check=True, stderr=subprocess.DEVNULL)
        finally:
            os.unlink(data)
        return True

    def write(self, out_md):
        results_rel = os.path.relpath(self.results, os.path.dirname(os.path.abspath(out_md)))
        plotted = self.plot(os.path.join(self.results, PLOT))
        steps = {k: v for k, v in self.steps}
        misses = self.misses()
        parts = [f"""# Benchmarks

Every call of `libqorv-jni.so` stands alone: it initialises the token module, picks the slot,
opens a session, logs in where it must, does its work and tears down again. Its cost is
therefore set by the token, and what the library adds on top must be close to nothing. These
figures show how close, on SoftHSM2 2.6 as the token.

- **Library against the direct sequence** (`bench/`, Google Benchmark): each card operation
  through the library's exported C function, and, alternating call by call with it, the very
  same sequence of PKCS #11 calls made straight on the module (the floor of this design).
  `qorv_bench --check` first runs every case through a recording module and compares the two
  sides' calls one by one, the bytes of the PIN, the data and the searched label included (as
  digests under a key drawn for each run and kept in memory: no PIN reaches the disk). Medians
  of the alternating calls; the ratio is library over direct.
- **Three settings of the log**, one run after the other: the log to a file on disk (the
  reference: `build/bench/log/qorv.log` on the checkout's disk), to `/dev/null`, and a second
  build with the debug lines compiled out (`-DQORV_LOG_FLOOR=INFO`, as a release build sets it;
  its log to the file). The log stand-in formats each record once and writes it with one
  `write(2)`, as the platform's log sends one message per record.
- **Growth with the token**: the same on tokens with 0, 100 and 500 extra certificate
  objects (beside the 2048- and 4096-bit keys and their certificates). SoftHSM2 reads every
  object in `C_Initialize`, so the per-call cost grows with the token; the library's share must
  not.
- **Java**: each `Card` call through JNI against the same operation through its C function
  (a small JNI helper with inputs converted beforehand), alternating, after a warm-up; and sign
  (`NONEwithRSA`, that is `CKM_RSA_PKCS`) and decrypt (`RSA/ECB/PKCS1Padding`) through the
  JDK's SunPKCS11 provider, which logs in once and keeps its session.
- **Instructions**: the library's own instructions per call, counted by callgrind, without the
  module's, OpenSSL's, the C library's or the JVM's.
- **The log's cost per line** on each sink, and the share of the decrypt native's line per
  input byte.

## Reproduce

    scripts/bench.sh

builds the benchmark targets in `build/bench`, provisions three tokens with
`scripts/provision-softhsm.sh`, runs every step below and rewrites this file, the tables in
`{results_rel}/` and the plot. The steps on their own:

    cmake -S . -B build/bench -DQORV_BENCH=ON && cmake --build build/bench -j8
    cmake -S . -B build/bench-floor -DQORV_BENCH=ON -DQORV_LOG_FLOOR=INFO &&
      cmake --build build/bench-floor -j8 --target qorv_bench
    build/bench/bench/qorv_bench --check --tokens build/bench/tokens --certs 0,100,500
    QORV_LOG_FILE=build/bench/log/qorv.log \\
      build/bench/bench/qorv_bench --tokens build/bench/tokens --certs 0,100,500 --seconds 4
    QORV_LOG_FILE=/dev/null build/bench/bench/qorv_bench ...       (the same, to /dev/null)
    QORV_LOG_FILE=build/bench/log/qorv.log build/bench-floor/bench/qorv_bench ...
    QORV_LOG_FILE=build/bench/log/qorv.log \\
      build/bench/bench/qorv_bench --line-cost file --tokens build/bench/tokens --certs 0
    QORV_LOG_FILE=build/bench/log/qorv.log \\
      build/bench/bench/qorv_bench --line-vs-write file --tokens build/bench/tokens --certs 0
    SOFTHSM2_CONF=build/bench/tokens/certs-0/softhsm2.conf QORV_LOG_FILE=build/bench/log/qorv.log \\
      java -cp build/bench/java/qorv_card.jar:build/bench/java/qorv_bench.jar \\
      -Djava.library.path=build/bench/lib org.qorv.bench.CardBench \\
      build/bench/tokens/certs-0 0 card-0.tsv 4
    QORV_LOG_FILE=/dev/null java --add-exports=java.base/sun.security.internal.spec=ALL-UNNAMED \\
      -cp build/bench/java/qorv_card.jar:build/bench/java/qorv_provider.jar:build/bench/java/qorv_bench.jar \\
      -Djava.library.path=build/bench/lib org.qorv.provider.ConstantTimeBench constant-time.tsv 40000
    LD_BIND_NOW=1 valgrind --tool=callgrind --collect-atstart=no \\
      build/bench/bench/qorv_bench --count pin --certs 0 --tokens build/bench/tokens
    python3 bench/scripts/callgrind_split.py callgrind.out.<pid> libqorv-jni.so

`qorv_bench` takes Google Benchmark's own flags as well, `--only REGEX` to run some cases, and
`--no-log-stream`, with which the log stand-in formats each line (once, as always) and then
neither assembles nor writes it (the "formatted, not written" sink below).
The last full run took {steps.get('total', '?')} s.

## Machine
""",
                 table(["", ""], [[k, v] for k, v in self.machine]),
                 ]
        if self.missing:
            parts.append("\n**Not measured** in this run: " +
                         ", ".join(CASE_TITLES[c] for c in self.missing) + ".\n")
        parts.append(f"""
## Library against the direct sequence

The ratio of the library over the direct sequence in the three settings of the log, by the
number of extra certificates on the token. Targets: with the log to a file, at most 1.03 for
the PIN check, decrypt and sign at every key size and token size; with the debug lines
compiled out, at most 1.01 for every operation. Each ratio with a target is marked met or
missed by its unrounded value; `/dev/null` has no target of its own.
{self.check_summary(results_rel)}

{self.target_summary()}

{self.settings_table()}

Milliseconds per call (median) with the log to a file, the reference setting:

{self.library_table("file")}

And with the debug lines compiled out:

{self.library_table("floor")}
{self.line_cost_section()}
## Growth with the token's size

What the library adds per call (library minus direct, ms) at each token size, and how much the
direct sequence itself grows. Work of the library's own that grew with the token would make the
first columns grow with it.

{self.growth_table()}
""")
        if self.jni:
            parts.append(f"""
## Java: `Card` through JNI against the C path

Milliseconds per call (median of alternating timed rounds after a warm-up), 2048-bit key
unless said otherwise, PKCS #1 padding, the log to the file. Target: the JNI path within 5 % of
the C path.

{self.jni_table()}
""")
        if self.sun:
            parts.append(f"""
## Per call against a kept session (SunPKCS11)

SunPKCS11 logs in once and keeps its session; the library pays initialisation, session and
login on every call. "×" is the library's time over SunPKCS11's.

{self.sun_table()}
""")
        if self.provider:
            parts.append(self.provider_section())
        if self.constant_time:
            parts.append(self.constant_time_section())
        if self.card_natives or self.card_apdus:
            parts.append(self.card_section())
        if self.side:
            parts.append(self.side_by_side_section())
        if self.ec_side or self.ec_tls:
            parts.append(self.ec_section())
        if self.card_side:
            parts.append(self.card_side_section())
        if self.instr:
            parts.append(f"""
## Instructions per call (callgrind)

The library's own instructions per call ("own": the self cost of the functions in
`libqorv-jni.so`), what it spends in the log stand-in ("log": formatting and writing its
lines, inclusive, in instructions only: the time of the `write(2)` system call in the kernel is
not in it, and is most of a line's cost; see the log's cost per line above) and how many lines
it writes, by token size, with every line kept; "runtime" is what its calls
into the C and C++ runtime cost (malloc, strdup, ...), "total" the whole call including the
module. A change that adds work to the library shows up in the "own" column. The table is
`{results_rel}/instructions.tsv`, regenerated by `scripts/bench.sh`.

{self.instruction_table()}
""")
        if plotted:
            parts.append(f"""
## Plot

![Milliseconds per call against extra certificates]({results_rel}/{PLOT})
""")
        parts.append("\n## Where a figure misses its target\n")
        parts.append("\n".join(misses) if misses else "Every figure meets its target.")
        parts.append(NOTES)
        with open(out_md, "w", encoding="utf-8") as f:
            f.write("\n".join(p.rstrip("\n") + "\n" for p in parts))


NOTES = """
## Notes

- Every operation ends by finalising the module, so every call pays a full `C_Initialize`,
  in which SoftHSM2 reads every object of the token: that is the growth with the token's size.
  The direct sequence pays the same, since it makes the same calls.
- On this host the library reaches SoftHSM2 through the stand-in of the maker's module, which
  forwards each `QRV_C_*` call through the module's function list (and copies the token
  information record into its packed layout); that indirection is counted on the library's
  side.
- The machine is shared; the middle half of the per-call ratios (given where a target is
  missed) shows how much of a gap is noise.
"""


def main():
    Report(sys.argv[1]).write(sys.argv[2])


if __name__ == "__main__":
    main()
