#!/usr/bin/env python3
"""Writes BENCHMARKS.md and its plot from the results that scripts/bench.sh leaves.

    report.py RESULTS_DIR OUTPUT_MD
"""
import csv
import os
import subprocess
import sys
import tempfile

LIBRARY_TARGET = 1.03  # the library within 3 % of the direct sequence
JNI_TARGET = 1.05  # the JNI path within 5 % of the C path
PROVIDER_TARGET = 1.05  # SHA256withRSA through the provider within 5 % of Card.encrypt
PLOT = "cost-by-token-size.png"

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
JNI_CALLS = ["verifyPIN", "encrypt", "decrypt", "getCertChain", "getAliases", "getCardInfo"]
JNI_CASE = {"verifyPIN": "pin", "encrypt": "encrypt-pkcs1-2048",
            "decrypt": "decrypt-pkcs1-2048", "getCertChain": "cert", "getAliases": "aliases",
            "getCardInfo": "token-info"}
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
               "256 lines for a 2048-bit block, each one write to the log.",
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


def fmt_ratio(value, target):
    v = float(value)
    return f"{v:.3f}" if v <= target else f"**{v:.3f}** (missed)"


def fmt_count(value):
    return f"{int(value):,}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def sizes_of(*row_sets):
    return sorted({int(r["certs"]) for rows in row_sets for r in rows})


class Report:
    def __init__(self, results):
        self.results = results
        self.lib = read_tsv(os.path.join(results, "library-vs-direct.tsv"))
        self.quiet_by = by_key(read_tsv(os.path.join(
            results, "library-vs-direct-no-log-stream.tsv")), "case")
        self.jni = read_tsv(os.path.join(results, "jni-vs-c.tsv"))
        self.sun = read_tsv(os.path.join(results, "sunpkcs11.tsv"))
        self.instr = read_tsv(os.path.join(results, "instructions.tsv"))
        self.provider = {r["case"]: r for r in read_tsv(os.path.join(results, "provider.tsv"))}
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
        """One row per name: for each token size, side a's ms, side b's ms and their ratio."""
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
                row += ([fmt_ms(r[a]), fmt_ms(r[b]), fmt_ratio(r["ratio"], target)]
                        if r else ["", "", ""])
            rows.append(row)
        return table(header, rows)

    def library_table(self):
        return self.comparison_table("operation", self.cases, CASE_TITLES.get, self.lib_by,
                                     "library_ms", "direct_ms", ("library", "direct"),
                                     LIBRARY_TARGET)

    def quiet_table(self):
        header = ["operation"] + [f"ratio ({n})" for n in self.sizes]
        header += [f"library − direct, ms ({n})" for n in self.sizes]
        rows = []
        for c in self.cases:
            cells = [self.quiet_by.get((c, n)) for n in self.sizes]
            if not any(cells):
                continue
            row = [CASE_TITLES[c]]
            row += [fmt_ratio(r["ratio"], LIBRARY_TARGET) if r else "" for r in cells]
            row += [f"{float(r['library_ms']) - float(r['direct_ms']):+.3f}" if r else ""
                    for r in cells]
            rows.append(row)
        return table(header, rows)

    def growth_table(self):
        header = ["operation"] + [f"library − direct, ms ({n})" for n in self.sizes]
        header += [f"direct ×, {n} vs {self.sizes[0]}" for n in self.sizes[1:]]
        rows = []
        for c in self.cases:
            row = [CASE_TITLES[c]]
            for n in self.sizes:
                r = self.lib_by.get((c, n))
                row.append(f"{float(r['library_ms']) - float(r['direct_ms']):+.3f}" if r else "")
            base = self.lib_by.get((c, self.sizes[0]))
            for n in self.sizes[1:]:
                r = self.lib_by.get((c, n))
                row.append(f"{float(r['direct_ms']) / float(base['direct_ms']):.1f}"
                           if r and base else "")
            rows.append(row)
        return table(header, rows)

    def jni_table(self):
        return self.comparison_table("call", JNI_CALLS, lambda c: f"`{c}`", self.jni_by,
                                     "jni_ms", "c_ms", ("JNI", "C"), JNI_TARGET)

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

    def misses(self):
        lines = []
        for c in self.cases:
            for n in self.sizes:
                r = self.lib_by.get((c, n))
                if r and float(r["ratio"]) > LIBRARY_TARGET:
                    lines.append(self.explain_library_miss(c, n, r))
        for call in JNI_CALLS:
            for n in self.sizes:
                r = self.jni_by.get((call, n))
                if r and float(r["ratio"]) > JNI_TARGET:
                    lines.append(
                        f"- `{call}` with {n} extra certificates: the JNI path takes "
                        f"{float(r['jni_ms']) - float(r['c_ms']):.3f} ms more than the C path "
                        f"(ratio {float(r['ratio']):.3f}, middle half of the per-call ratios "
                        f"{float(r['ratio_p25']):.3f} to {float(r['ratio_p75']):.3f})."
                        + (" " + JNI_NOTES[call] if call in JNI_NOTES else ""))
        r = self.provider.get("sha256withrsa")
        if r and float(r["ratio"]) > PROVIDER_TARGET:
            lines.append(
                f"- `SHA256withRSA` through the provider takes "
                f"{float(r['provider_ms']) - float(r['other_ms']):.3f} ms more than "
                f"`Card.encrypt` (ratio {float(r['ratio']):.3f}, middle half of the per-call "
                f"ratios {float(r['ratio_p25']):.3f} to {float(r['ratio_p75']):.3f}).")
        return lines

    def provider_section(self):
        hs, sig = self.provider.get("tls13-handshake"), self.provider.get("sha256withrsa")
        rows = []
        if hs:
            rows.append(["TLS 1.3 handshake with client authentication", "card key",
                         fmt_ms(hs["provider_ms"]), "same key pair in PKCS #12",
                         fmt_ms(hs["other_ms"]), f"{float(hs['ratio']):.2f}", hs["rounds"]])
        if sig:
            rows.append(["`SHA256withRSA`, 1 KB, 2048-bit key", "provider",
                         fmt_ms(sig["provider_ms"]), "`Card.encrypt` with the DigestInfo",
                         fmt_ms(sig["other_ms"]), fmt_ratio(sig["ratio"], PROVIDER_TARGET),
                         sig["rounds"]])
        return f"""
## The JCA provider

Milliseconds (median of alternating timed rounds after a warm-up), on a token of its own
(`org.qorv.bench.ProviderBench`, `scripts/bench.sh --provider-only` runs this step alone). The
handshake is a full one each time (no resumption), on loopback against a JDK server that
requires the client's certificate, the client's `KeyManagerFactory` (PKIX) over the card
KeyStore or over a PKCS #12 KeyStore with the same key pair; the card's side pays a
private-key operation on the card (a whole standalone native call) for its CertificateVerify.
On SoftHSM2 that call (about 3 ms, against about 1.4 ms for the JDK's own RSA-2048 signature)
is a small part of the whole handshake, so the ratio stays near 1 and the shared machine's
noise can put it below; a real card signs far more slowly. The signature pays the digest on
both sides. Target: the provider's signature within 5 % of `Card.encrypt`.

{table(["what", "", "ms", "against", "ms", "ratio", "rounds"], rows)}
"""

    def explain_library_miss(self, c, n, r):
        extra = float(r["library_ms"]) - float(r["direct_ms"])
        text = (f"- {CASE_TITLES[c]} with {n} extra certificates: the library takes "
                f"{extra:.3f} ms more than the direct sequence (ratio {float(r['ratio']):.3f}, "
                f"middle half of the per-call ratios {float(r['ratio_p25']):.3f} to "
                f"{float(r['ratio_p75']):.3f}).")
        i = self.instr_by.get((c, n))
        if i:
            own, log, runtime = int(i["own"]), int(i["log"]), int(i["runtime"])
            text += (f" Per call the library writes {int(i['log_lines']):,} log lines "
                     f"({log:,} instructions in the log stand-in, and one write each) and runs "
                     f"{own:,} instructions of its own and {runtime:,} in the C and C++ runtime.")
        q = self.quiet_by.get((c, n))
        if q:
            text += (f" With the lines formatted but not written the ratio is "
                     f"{float(q['ratio']):.3f}.")
        if c in LIBRARY_NOTES:
            text += " " + LIBRARY_NOTES[c].format(per_cert=self.lines_per_certificate(c))
        if float(r["ratio_p25"]) <= LIBRARY_TARGET:
            text += " A quarter of the calls or more are within the target: noise of a shared machine is part of it."
        return text

    def quiet_section(self):
        if not self.quiet_by:
            return ""
        return f"""
The same run again with the log stand-in formatting every line but writing none
(`--no-log-stream`): what remains of the gap is the library's own work and the forwarding
stand-in, without the one write per log line.

{self.quiet_table()}
"""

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
  sides' calls one by one. Medians of the alternating calls; the ratio is library over direct.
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

The log stand-in writes to `/dev/null` throughout, one write per line as the platform log
does, so that no terminal sets the figures.

## Reproduce

    scripts/bench.sh

builds the benchmark targets in `build/bench`, provisions three tokens with
`scripts/provision-softhsm.sh`, runs every step below and rewrites this file, the tables in
`{results_rel}/` and the plot. The steps on their own:

    cmake -S . -B build/bench -DQORV_BENCH=ON && cmake --build build/bench -j8
    build/bench/bench/qorv_bench --check --tokens build/bench/tokens --certs 0,100,500
    build/bench/bench/qorv_bench --tokens build/bench/tokens --certs 0,100,500 --seconds 4
    SOFTHSM2_CONF=build/bench/tokens/certs-0/softhsm2.conf QORV_LOG_FILE=/dev/null \\
      java -cp build/bench/java/qorv_card.jar:build/bench/java/qorv_bench.jar \\
      -Djava.library.path=build/bench/lib org.qorv.bench.CardBench \\
      build/bench/tokens/certs-0 0 card-0.tsv 4
    LD_BIND_NOW=1 valgrind --tool=callgrind --collect-atstart=no \\
      build/bench/bench/qorv_bench --count pin --certs 0 --tokens build/bench/tokens
    python3 bench/scripts/callgrind_split.py callgrind.out.<pid> libqorv-jni.so

`qorv_bench` takes Google Benchmark's own flags as well, and `--only REGEX` to run some cases.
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

Milliseconds per call (median), by the number of extra certificates on the token. Target: the
library within 3 % of the direct sequence; a ratio is marked missed when its unrounded value
is above 1.03. {self.check_summary(results_rel)}

{self.library_table()}

{self.quiet_section()}
## Growth with the token's size

What the library adds per call (library minus direct, ms) at each token size, and how much the
direct sequence itself grows. Work of the library's own that grew with the token would make the
first columns grow with it.

{self.growth_table()}
""")
        if self.jni:
            parts.append(f"""
## Java: `Card` through JNI against the C path

Milliseconds per call (median of alternating timed rounds after a warm-up), 2048-bit key,
PKCS #1 padding. Target: the JNI path within 5 % of the C path.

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
        if self.instr:
            parts.append(f"""
## Instructions per call (callgrind)

The library's own instructions per call ("own": the self cost of the functions in
`libqorv-jni.so`), what it spends in the log stand-in ("log": formatting and writing its
lines, inclusive) and how many lines it writes, by token size; "runtime" is what its calls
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
