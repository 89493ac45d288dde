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
  compare.py bridge NAME GOT STATUS WITHIN OUTPUT LOG
                                            one line for a check of the module's own: the exit
                                            status, the time in seconds at most, a text of the
                                            output and one the kernel log gained ("-": none)
  compare.py kernel-log NAME DMESG          one line: the guest's kernel log holds no report of a
                                            fault (a warning, a bug, an oops, a hung task, a
                                            refcount or slab report, a failure logged twice)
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
                open(os.path.join(current, "time"), "w").write(fields[2] + "\n")
                part = None
            elif tag in ("REPORT", "BOARD", "KLOG") and current:
                if part:
                    part.close()
                part = open(os.path.join(current, tag.lower()), "w")
            elif tag == "DMESG":
                part = open(os.path.join(outdir, "dmesg"), "w")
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
                if part:
                    part.close()
                    part = None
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


DEVICE_FILE_MODELS = ("spidev", "i2c-dev")


def account(report):
    """The board's account: what each target and block holds, the image, the rules broken.
    Left out: the time, the operation count, the programs (the board under the kernel never
    sees a program open a device), the polls (their number follows the clock), where the
    board keeps an image's bytes, and the rules of the device files' models (spidev, i2c-dev):
    those judge the calls a program makes, which under boardsim its library sees and in a guest
    the kernel takes, so the board behind it never sees them (a per-transfer speed, say)."""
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
    listed = [(x.get("model"), x.get("what")) for x in r.get("rules", [])]
    rules = [x for x in listed if x[0] not in DEVICE_FILE_MODELS]
    broken = r.get("rules_broken")
    if broken is not None:
        broken -= len(listed) - len(rules)
    return {
        "flash": flash,
        "uart": uart,
        "i2c": i2c,
        "rules": rules,
        "rules_broken": broken,
        "absent_target_accesses": r.get("absent_target_accesses"),
    }


def differences(a, b, path=""):
    if isinstance(a, dict) and isinstance(b, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                yield f"{path}{k}: only {'in the guest' if k in b else 'under boardsim'}"
            else:
                yield from differences(a[k], b[k], f"{path}{k}.")
    elif isinstance(a, list) and isinstance(b, list) and a != b:
        # The first entry that differs, not the whole list.
        i = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
        yield (f"{path.rstrip('.')}[{i}] (of {len(a)} under boardsim, {len(b)} in the guest): "
               f"boardsim {json.dumps(a[i] if i < len(a) else None)}, "
               f"guest {json.dumps(b[i] if i < len(b) else None)}")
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


def bridge(name, got, status, within, output, log):
    if not os.path.exists(os.path.join(got, "complete")):
        print(f"FAIL {name}: no result from the guest")
        return 1
    got_status = open(os.path.join(got, "status")).read().strip()
    seconds = int(open(os.path.join(got, "time")).read()) / 100
    out = open(os.path.join(got, "out"), "rb").read().decode("utf-8", "replace")
    klog = open(os.path.join(got, "klog")).read() if os.path.exists(os.path.join(got, "klog")) else ""
    problems = []
    if got_status != status:
        problems.append(f"exit status {got_status} instead of {status}")
    if seconds > float(within):
        problems.append(f"took {seconds:.2f} s, more than {within} s")
    if output != "-" and output not in out:
        problems.append(f"no {json.dumps(output)} in its output: "
                        f"{json.dumps(out.strip().splitlines()[-3:])}")
    if log != "-" and log not in klog:
        problems.append(f"no {json.dumps(log)} in the kernel log")
    if problems:
        print(f"FAIL {name}: " + "; ".join(problems))
        return 1
    print(f"PASS {name}: status {got_status} in {seconds:.2f} s" +
          (f", {json.dumps(output)}" if output != "-" else ""))
    return 0


# What a kernel log must not hold. The SPI core's two lines about a failed message are here
# too: the module reports a failure through the message's status, so the core logs none.
FAULTS = re.compile(r"WARNING:|BUG:|BUG \S+ \(|Oops|hung task|blocked for more than|"
                    r"refcount_t|\bslab\b|Redzone|Poison overwritten|Object padding|"
                    r"failed to transfer one message from queue|noqueue transfer failed")


def kernel_log(name, dmesg):
    if not os.path.exists(dmesg):
        print(f"FAIL {name}: no kernel log from the guest")
        return 1
    text = open(dmesg).read().splitlines()
    bad = [line.strip() for line in text if FAULTS.search(line)]
    if bad:
        print(f"FAIL {name}: {len(bad)} lines report a fault, the first: {json.dumps(bad[0])}")
        return 1
    print(f"PASS {name}: {len(text)} lines, none reports a fault")
    return 0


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
    elif cmd == "bridge":
        sys.exit(bridge(*args))
    elif cmd == "kernel-log":
        sys.exit(kernel_log(*args))
    else:
        sys.exit(__doc__)
