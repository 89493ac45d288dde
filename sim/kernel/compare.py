#!/usr/bin/env python3
"""What scripts/kernel-check does with JSON and the guest's console.

  compare.py scenario SRC ALIGNMENT OUT     SRC ("-": the default board) with the guest's spidev
                                            alignment set, written to OUT
  compare.py split LOG DIR                  the guest's "@@" blocks out of its console log, one
                                            folder per check under DIR
  compare.py check NAME EXPECTED GOT MODE STATUS
                                            one line: "PASS ..." or "FAIL ..." (MODE: report,
                                            or output for the program's output and status only;
                                            STATUS: the exit status both runs must have)
  compare.py probe EXPECTED GOT             the probe's answers, one line per request that differs
"""
import json
import os
import re
import sys


def scenario(src, alignment, out):
    s = {} if src == "-" else json.load(open(src))
    s.setdefault("spidev", {})["alignment"] = int(alignment)
    json.dump(s, open(out, "w"), indent=2)


def split(log, outdir):
    text = open(log, "rb").read().decode("utf-8", "replace").replace("\r", "")
    current = None
    part = None
    booted = False
    for line in text.split("\n"):
        m = re.match(r".*?@@(\w+) ?(.*)$", line)
        if m:
            tag, rest = m.group(1), m.group(2)
            if tag == "BOOTED":
                booted = True
                open(os.path.join(outdir, "booted"), "w").write(rest + "\n")
            elif tag == "BEGIN":
                current = os.path.join(outdir, rest)
                os.makedirs(current, exist_ok=True)
                part = open(os.path.join(current, "out"), "w")
            elif tag == "STATUS" and current:
                part.close()
                raw = open(os.path.join(current, "out")).read().split()
                open(os.path.join(current, "out"), "wb").write(bytes(int(x, 16) for x in raw))
                fields = rest.split()
                open(os.path.join(current, "status"), "w").write(fields[1] + "\n")
                part = None
            elif tag in ("REPORT", "BOARD") and current:
                part = open(os.path.join(current, tag.lower()), "w")
            elif tag == "HOLDER":
                # name, then the first run's exit status and its first line
                name, _, what = rest.partition(" ")
                open(os.path.join(outdir, f"holder-{name}"), "w").write(what + "\n")
            elif tag == "END" and current:
                if part:
                    part.close()
                open(os.path.join(current, "complete"), "w").close()
                current = part = None
            elif tag == "FAIL":
                with open(os.path.join(outdir, "failures"), "a") as f:
                    f.write(rest + "\n")
            elif tag == "DONE":
                open(os.path.join(outdir, "done"), "w").close()
            continue
        if part:
            part.write(line + "\n")
    return 0 if booted else 1


def lines(path):
    """The program's output with a line repeated in a row kept once: how often flashload prints
    its erase flag while it polls depends on the clock, which is the guest's own."""
    out = []
    for line in open(path, newline="").read().rstrip("\n").split("\n"):
        if not out or out[-1] != line:
            out.append(line)
    return out


def account(report):
    """The board's account: what each target and block holds, the image, the rules broken.
    Left out: the time, the operation count, the programs (the board under the kernel never
    sees a program open a device), the polls (their number follows the clock) and where the
    board keeps an image's bytes."""
    r = json.load(open(report))
    flash = {
        t: {k: v for k, v in f.items() if k not in ("image_file", "program", "accesses")}
        for t, f in r.get("flash", {}).items()
    }
    uart = {
        b: {k: v for k, v in u.items() if k in ("characters", "text")}
        for b, u in r.get("uart", {}).items()
    }
    i2c = {k: v for k, v in r.get("i2c", {}).items() if k != "program"}
    rules = [(x.get("model"), x.get("what")) for x in r.get("rules", [])]
    return {
        "flash": flash,
        "uart": uart,
        "i2c": i2c,
        "rules": rules,
        "rules_broken": r.get("rules_broken"),
        "absent_target_accesses": r.get("absent_target_accesses"),
    }


def differences(a, b, path=""):
    if isinstance(a, dict) and isinstance(b, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                yield f"{path}{k}: only {'in the guest' if k in b else 'under boardsim'}"
            else:
                yield from differences(a[k], b[k], f"{path}{k}.")
    elif a != b:
        yield f"{path.rstrip('.')}: boardsim {json.dumps(a)}, guest {json.dumps(b)}"


def check(name, expected, got, mode, status):
    if not os.path.exists(os.path.join(got, "complete")):
        print(f"FAIL {name}: no result from the guest")
        return 1
    problems = []
    want_status = open(os.path.join(expected, "status")).read().strip()
    got_status = open(os.path.join(got, "status")).read().strip()
    if want_status != status:
        problems.append(f"exit status {want_status} under boardsim instead of {status}")
    if got_status != status:
        problems.append(f"exit status {got_status} in the guest instead of {status}")
    want, have = lines(os.path.join(expected, "out")), lines(os.path.join(got, "out"))
    if want != have:
        first = next((i for i, (x, y) in enumerate(zip(want, have)) if x != y),
                     min(len(want), len(have)))
        problems.append(
            f"output differs at line {first + 1}: boardsim "
            f"{json.dumps(want[first] if first < len(want) else None)}, guest "
            f"{json.dumps(have[first] if first < len(have) else None)}")
    if mode == "report":
        try:
            problems += list(differences(account(os.path.join(expected, "report")),
                                         account(os.path.join(got, "report"))))
        except (OSError, ValueError) as e:
            problems.append(f"no board report: {e}")
    if problems:
        print(f"FAIL {name}: " + "; ".join(problems[:5]))
        return 1
    print(f"PASS {name}: status {got_status}, output and board account as under boardsim"
          if mode == "report" else f"PASS {name}: status {got_status}, output as under boardsim")
    return 0


def probe(expected, got):
    """Lines are "request: answer", or "request: answer | the bridge's" for a row whose answer
    the bridge module and the board behind it decide: the note is kept in the line, not
    compared. Lines without ": " (the figures, times of the machine's own) are not compared."""
    def answers(path):
        out = {}
        for line in open(path).read().split("\n"):
            if ": " in line:
                k, v = line.split(": ", 1)
                answer, _, note = v.partition(" | ")
                out[k] = (answer.strip(), f" ({note.strip()})" if note else "")
        return out

    want, have = answers(expected), answers(got)
    bad = 0
    for k in want:
        answer, note = want[k]
        if k not in have:
            print(f"FAIL probe {k}: no answer from the guest")
            bad += 1
        elif answer != have[k][0]:
            print(f"FAIL probe {k}: boardsim {answer}, kernel {have[k][0]}{note}")
            bad += 1
        else:
            print(f"PASS probe {k}: {answer}{note}")
    for k in have:
        if k not in want:
            print(f"FAIL probe {k}: no answer under boardsim")
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "scenario":
        scenario(*args)
    elif cmd == "split":
        sys.exit(split(*args))
    elif cmd == "check":
        sys.exit(check(*args))
    elif cmd == "probe":
        sys.exit(probe(*args))
    else:
        sys.exit(__doc__)
