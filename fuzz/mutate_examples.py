#!/usr/bin/env python3
"""Runs mutated copies of the bundled example programs and data sets through a sanitized quorvel.

Each run takes one example step, changes a few of its statements, options, numbers or data
values (seeded, so a run can be repeated), and runs it. A finding is a sanitizer report, a
crash, a run that does not end within the time limit, an exit status that contradicts the log
(0 with a WARNING or an ERROR in it), a log line without its prefix or with a bare status word, or
a run whose memory passes --max-memory. Findings are kept with their program and data under
--keep.

Besides the examples' own statements, the mutations grow cases known to have been fragile: a
REPEATED level listed twice for one subject, BY NOTSORTED and DESCENDING together with the output
data sets (OUTPUT, ID, BLUP=), and extreme DEGREE=, knot and term counts of constructed effects.

  scripts/setup.sh --sanitize
  fuzz/mutate_examples.py --count 300 --seed 1        # QRV_JOBS runs at a time (default 3)
  fuzz/mutate_examples.py --count 300 --seed 2 --errors --keep /tmp/findings

Not a test of the suite: it takes minutes.
"""
import argparse
import collections
import concurrent.futures
import csv
import io
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:")


def strip_comments(text):
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.S)


def split_statements(step):
    """The statements of one step, without their semicolons (quotes kept whole)."""
    out, cur, quote = [], [], None
    for ch in step:
        if quote:
            cur.append(ch)
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
            cur.append(ch)
        elif ch == ";":
            s = "".join(cur).strip()
            if s:
                out.append(s)
            cur = []
        else:
            cur.append(ch)
    s = "".join(cur).strip()
    if s:
        out.append(s)
    return [s for s in out if s.lower() != "run"]


def example_steps():
    steps = []
    for name in sorted(os.listdir(os.path.join(ROOT, "examples"))):
        if not name.endswith(".qrv"):
            continue
        text = strip_comments(open(os.path.join(ROOT, "examples", name)).read())
        for chunk in re.split(r"(?im)^\s*(?=quorvel\b)", text):
            statements = split_statements(chunk)
            if statements and statements[0].lower().startswith("quorvel"):
                steps.append(statements)
    return steps


def read_data(name):
    with open(os.path.join(ROOT, "examples", name + ".csv"), newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


class Step:
    """One example step with what its mutations need to know about it."""

    def __init__(self, statements):
        self.statements = list(statements)
        self.data = re.search(r"data=(\w+)", statements[0], re.I).group(1)
        self.header, self.rows = read_data(self.data)
        lower = [h.lower() for h in self.header]
        classes = next((s.split()[1:] for s in statements if s.lower().startswith("class ")), [])
        model = next(s for s in statements if s.lower().startswith("model "))
        self.response = model.split()[1]
        self.classes = [c for c in classes if c.lower() in lower]
        terms = model.split("=", 1)[1].split("/")[0].split()
        self.model_classes = [t for t in terms if t.lower() in [c.lower() for c in self.classes]]
        self.numeric = [h for h in self.header if h.lower() not in [c.lower() for c in self.classes]
                        and h.lower() != "by" and self.is_numeric(h)]

    def column(self, name):
        return [h.lower() for h in self.header].index(name.lower())

    def is_numeric(self, name):
        k = self.column(name)
        try:
            for r in self.rows:
                if r[k] not in ("", "."):
                    float(r[k])
            return True
        except ValueError:
            return False

    def levels(self, name):
        k = self.column(name)
        return sorted({r[k] for r in self.rows})


def pairwise_contrast(rng, step):
    """A CONTRAST of every pairwise difference of a CLASS effect, often more rows than columns."""
    if not step.model_classes:
        return "contrast 'none' intercept 1"
    var = rng.choice(step.model_classes)
    n = len(step.levels(var))
    rows = []
    for i in range(n):
        for j in range(i + 1, n):
            coef = ["0"] * n
            coef[i], coef[j] = "1", "-1"
            rows.append(var + " " + " ".join(coef))
    rows *= rng.choice([1, 1, 3, 20])
    return "contrast 'pairs' " + ", ".join(rows)


def extra_statement(rng, step):
    cls = rng.choice(step.classes) if step.classes else "intercept"
    fixed = rng.choice(step.model_classes) if step.model_classes else None
    num = rng.choice(step.numeric) if step.numeric else step.response
    other = [c for c in step.classes if c != cls]
    choices = [
        lambda: pairwise_contrast(rng, step),
        lambda: f"estimate 'e' intercept 1 / {rng.choice(['lower', 'upper', 'cl', 'lower upper', 'alpha=0.1', 'e'])}",
        lambda: (f"lsmeans {fixed} / {rng.choice(['diff', 'cl', 'diff cl', 'e'])}" if fixed
                 else "estimate 'i' intercept 1 / cl"),
        lambda: f"test {fixed} / {rng.choice(['chisq', 'e', 'df=3'])}" if fixed else "performance",
        lambda: f"output out=work.o {rng.choice(['pred', 'resid', 'pred resid stderr', 'lcl ucl', 'allstats'])}",
        lambda: f"nloptions {rng.choice(['maxiter=1', 'maxiter=2', 'maxiter=0', 'tech=nrridg', 'tech=none', 'gconv=0', 'absgconv=1e-12'])}",
        lambda: f"parms {rng.choice(['(1) (1)', '(0) (1)', '(1 2) (3)', '(-1) (1)', '(1e300) (1)', '(1) (1) / hold=1', '(1) (1) / noiter'])}",
        lambda: f"random intercept / subject={cls} type={rng.choice(['un', 'cs', 'vc', 'chol', 'ar(1)', 'toep', 'csh', 'uc'])}",
        lambda: (f"repeated {other[0]} / subject={cls} type={rng.choice(['vc', 'cs', 'ar(1)', 'un'])}" if other
                 else "nloptions maxiter=3"),
        # Every row of a subject at the subject's one level of the REPEATED effect.
        lambda: f"repeated {cls} / subject={cls} type={rng.choice(['ar(1)', 'vc', 'cs'])}",
        lambda: (f"by {rng.choice(['descending ', ''])}{cls}{rng.choice([' notsorted', ''])}; "
                 f"{rng.choice(['id ' + cls + '; output out=work.o pred', 'output out=work.o pred / novar', 'output out=work.o resid'])}"),
        lambda: f"weight {num}",
        lambda: f"effect sp = spline({num} / degree={rng.choice([1, 2, 3, 9, 16])})",
        lambda: f"effect pp = poly({num} / degree={rng.choice([1, 2, 5, 12])})",
        lambda: "performance details",
        lambda: f"repeated {cls} / subject={cls} type={rng.choice(['ar(1)', 'cs', 'un', 'vc'])}",
        lambda: f"id {rng.choice(step.header)}",
    ]
    return rng.choice(choices)()


EXTREME_COUNTS = ["64", "65", "1000", "1000000", "1e9", "1e300"]


def extreme_effect(rng, step):
    """A constructed effect with an extreme degree, knot or term count; half of them in the model."""
    num = rng.choice(step.numeric) if step.numeric else step.response
    nums = " ".join(rng.sample(step.numeric, min(len(step.numeric), rng.randint(1, 3)))) or num
    big = rng.choice(EXTREME_COUNTS)
    return rng.choice([
        f"effect xs = spline({num} / degree={big})",
        f"effect xs = spline({num} / basis=tpf degree={big})",
        f"effect xs = spline({num} / knotmethod=equal({big}))",
        f"effect xs = spline({num} / knotmethod=percentiles({big}))",
        f"effect xs = spline({num} / knotmethod=multiscale(endscale=15) degree={rng.choice(['3', '64'])})",
        f"effect xs = poly({nums} / degree={big})",
        f"effect xs = poly({nums} / degree={rng.choice(['20', '40', '64'])} mdegree=2)",
    ])


def by_statement(rng, step):
    """BY NOTSORTED or DESCENDING on a CLASS variable (or the data's BY variable)."""
    lower = [h.lower() for h in step.header]
    var = "by" if "by" in lower else (rng.choice(step.classes) if step.classes else step.header[0])
    return rng.choice([f"by {var} notsorted", f"by descending {var}", f"by descending {var} notsorted"])


def with_output_data_sets(rng, statements, step):
    """Asks for the output data sets that a BY step writes: OUTPUT (NOVAR, ID), BLUP=."""
    model_at = next(k for k, st in enumerate(statements) if st.lower().startswith("model "))
    kind = rng.randrange(4)
    if kind == 0:
        statements.insert(model_at + 1, f"output out=work.o pred stderr resid / {rng.choice(['novar', 'nomiss', ''])}")
    elif kind == 1:
        statements.insert(model_at + 1, "output out=work.o pred resid")
        statements.insert(model_at + 1, f"id {rng.choice(step.header)}")
    elif kind == 2:
        statements[0] += " blup(method=" + rng.choice(["direct", "ioc", "iod"]) + ")=work.b"
        if not any(st.lower().startswith("parms") for st in statements):
            statements.insert(model_at + 1, "parms (1) (1)")
    else:
        statements.insert(model_at + 1, "output out=work.o / allstats")


PROC_OPTIONS = ["method=emreml", "method=emreml(maxiter=1)", "noprint", "noinfo", "nofit", "simple",
                "blup(method=iod maxiter=1)=work.b", "blup(method=ioc maxiter=0)=work.b",
                "blup(method=direct)=work.b", "singular=0.5", "singres=1e-3", "noprofile", "ic=pq",
                "ic=none", "ranks", "lognote", "sparsity", "mmeq", "method=emreml(maxiter=0)"]


def mutate_numbers(rng, text):
    numbers = list(re.finditer(r"(?<![\w.])\d+(\.\d+)?(?![\w.])", text))
    if not numbers:
        return text
    m = rng.choice(numbers)
    return text[:m.start()] + rng.choice(["0", "1", "-1", "2", "1e300", "1000000", "0.5"]) + text[m.end():]


def mutate_program(rng, step):
    """Mostly statements a fit goes on with (after MODEL, EFFECT before it), sometimes a hostile
    change: a repeated statement, a number made extreme, a word dropped."""
    statements = list(step.statements)
    grow = rng.randrange(8)
    if grow == 0:
        # A BY step whose output data sets must carry the BY values.
        statements = [st for st in statements if not st.lower().startswith("by ")]
        statements.insert(1, by_statement(rng, step))
        with_output_data_sets(rng, statements, step)
    elif grow == 1:
        effect = extreme_effect(rng, step)
        statements.insert(1, effect)
        if rng.random() < 0.5:
            model_at = next(k for k, st in enumerate(statements) if st.lower().startswith("model "))
            head, _, options = statements[model_at].partition("/")
            statements[model_at] = head.rstrip() + " xs" + (" /" + options if options else "")
    for _ in range(rng.randint(1, 4)):
        model_at = next(k for k, st in enumerate(statements) if st.lower().startswith("model "))
        kind = rng.randrange(10)
        if kind <= 3:
            extra = extra_statement(rng, step)
            at = rng.randint(1, model_at) if extra.startswith("effect") else rng.randint(model_at + 1, len(statements))
            statements.insert(at, extra)
        elif kind <= 5:
            statements[0] += " " + rng.choice(PROC_OPTIONS)
        elif kind == 6 and len(statements) > model_at + 1:
            del statements[rng.randint(model_at + 1, len(statements) - 1)]
        elif kind == 7:
            k = rng.randrange(1, len(statements))
            statements.insert(k, statements[k])
        elif kind == 8:
            k = rng.randrange(len(statements))
            statements[k] = mutate_numbers(rng, statements[k])
        else:
            k = rng.randrange(1, len(statements))
            words = statements[k].split()
            if len(words) > 2:
                del words[rng.randrange(1, len(words))]
                statements[k] = " ".join(words)
    return ";\n".join(statements) + ";\nrun;\n"


def mutate_data(rng, step):
    header, rows = step.header, [list(r) for r in step.rows]
    kind = rng.randrange(9)
    if kind == 0:
        rows = []  # header only
    elif kind == 1:
        k = step.column(step.response)
        for r in rows:
            r[k] = ""
    elif kind == 2:
        k = step.column(step.response)
        for r in rows:
            r[k] = "5"
    elif kind == 3:
        k = step.column(step.response)
        rng.choice(rows)[k] = rng.choice(["1e300", "-1e300", "1e-300"])
    elif kind == 4 and step.classes:
        k = step.column(rng.choice(step.classes))
        for r in rng.sample(rows, max(1, len(rows) // rng.choice([1, 2, 10]))):
            r[k] = ""
    elif kind == 5:
        rows = rng.sample(rows, rng.randint(1, min(4, len(rows))))
    elif kind == 6:
        k = rng.randrange(len(header))
        for r in rng.sample(rows, max(1, len(rows) // 5)):
            r[k] = ""
    elif kind == 7 and rows:
        # A row of a subject listed again, or a CLASS value copied from the row before: a
        # REPEATED level that occurs twice for one subject.
        if rng.random() < 0.5 or not step.classes:
            at = rng.randrange(len(rows))
            rows.insert(at, list(rows[at]))
        else:
            k = step.column(rng.choice(step.classes))
            at = rng.randrange(1, len(rows)) if len(rows) > 1 else 0
            rows[at][k] = rows[at - 1][k]
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows([header] + rows)
    return out.getvalue()


def run_program(args, work, env):
    """Runs quorvel on p.qrv in `work`: its exit status ("timeout" when it ran past the limit), its
    log, and its peak resident memory in bytes."""
    with open(os.path.join(work, "stderr"), "wb") as err_file:
        p = subprocess.Popen([args.program, "p.qrv", "--data-dir", "."], cwd=work, env=env,
                             stdout=subprocess.DEVNULL, stderr=err_file)
        deadline = time.monotonic() + args.timeout
        status = None
        while True:
            pid, raw, usage = os.wait4(p.pid, os.WNOHANG)
            if pid != 0:
                status = os.waitstatus_to_exitcode(raw)
                break
            if time.monotonic() > deadline:
                p.kill()
                _, raw, usage = os.wait4(p.pid, 0)
                status = "timeout"
                break
            time.sleep(0.02)
        p.returncode = 0  # reaped above
    with open(os.path.join(work, "stderr"), "rb") as f:
        err = f.read().decode(errors="replace")
    return status, err, usage.ru_maxrss * 1024


def run_one(args, steps, i):
    rng = random.Random(args.seed * 1000003 + i)
    step = Step(rng.choice(steps))
    program = mutate_program(rng, step)
    data = mutate_data(rng, step) if rng.random() < 0.4 else None
    work = tempfile.mkdtemp(prefix="qrv_mutate_")
    try:
        for name in os.listdir(os.path.join(ROOT, "examples")):
            if name.endswith(".csv"):
                shutil.copy(os.path.join(ROOT, "examples", name), work)
        if data is not None:
            with open(os.path.join(work, step.data + ".csv"), "w") as f:
                f.write(data)
        with open(os.path.join(work, "p.qrv"), "w") as f:
            f.write(program)
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=1",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
        status, err, peak = run_program(args, work, env)
        finding = None
        if status == "timeout":
            finding = "did not end within %d s" % args.timeout
        elif peak > args.max_memory * 1024 * 1024:
            finding = "used %d MB of memory" % (peak // (1024 * 1024))
        elif any(mark in err for mark in SANITIZER_MARKS):
            finding = "sanitizer report"
        elif status < 0 or status > 2:
            finding = "ended by signal or with status %s" % status
        elif status == 0 and re.search(r"(?m)^(WARNING|ERROR):", err):
            finding = "status 0 with a WARNING or an ERROR in the log"
        elif "Status 0x" in err:
            finding = "a bare status word in the log"
        elif re.search(r"(?m)^(?!(NOTE|WARNING|ERROR|DEBUG):|\s*$)", err):
            finding = "a log line without its NOTE, WARNING or ERROR prefix"
        if finding and args.keep:
            keep = os.path.join(args.keep, "case%04d" % i)
            shutil.copytree(work, keep, dirs_exist_ok=True)
            with open(os.path.join(keep, "stderr"), "w") as f:
                f.write(err)
        first_error = next((l[:70] for l in err.splitlines() if l.startswith("ERROR:")), "")
        return i, status, finding, program, first_error
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=os.path.join(ROOT, "build-san", "app", "quorvel"))
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("QRV_JOBS", "3")))
    parser.add_argument("--timeout", type=int, default=30, help="seconds a run may take (default 30)")
    parser.add_argument("--max-memory", type=int, default=2048, help="MB of memory a run may use (default 2048)")
    parser.add_argument("--keep", default="", help="folder that receives each finding's program, data and log")
    parser.add_argument("--errors", action="store_true", help="also count the runs by the first ERROR of their log")
    args = parser.parse_args()
    steps = example_steps()
    statuses = collections.Counter()
    errors = collections.Counter()
    findings = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(args.jobs, 1)) as pool:
        for i, status, finding, program, first_error in pool.map(lambda k: run_one(args, steps, k), range(args.count)):
            statuses[status] += 1
            if first_error:
                errors[first_error] += 1
            if finding:
                findings.append((i, finding))
                print("case %d: %s\n%s" % (i, finding, program), flush=True)
    if args.errors:
        for text, n in errors.most_common():
            print("%4d  %s" % (n, text))
    print("ran %d mutated programs; exit statuses %s; %d findings"
          % (args.count, dict(sorted(statuses.items(), key=str)), len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
