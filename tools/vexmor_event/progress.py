"""How far a long run is.  On a terminal, a bar: teams done of the total,
the rate and the time left (tqdm).  Elsewhere, a log or a pipe, one plain
line at each tenth.  Quiet, nothing."""
import sys
import time


class Progress:
    def __init__(self, what, total, quiet=False, unit="teams"):
        self.what, self.total, self.unit = what, total, unit
        self.done = 0
        self.started = time.monotonic()
        self.bar = None
        self.quiet = quiet
        if not quiet and sys.stderr.isatty():
            from tqdm import tqdm  # only a terminal needs it
            self.bar = tqdm(total=total, unit=unit.rstrip("s"), desc=what, file=sys.stderr,
                            dynamic_ncols=True, smoothing=0.1)

    def add(self, count):
        before, self.done = self.done, self.done + count
        if self.bar is not None:
            self.bar.update(count)
        elif not self.quiet and self.done * 10 // self.total > before * 10 // self.total:
            took = time.monotonic() - self.started
            rate = self.done / took if took > 0 else 0.0
            left = (self.total - self.done) / rate if rate else 0.0
            print(f"{self.what}: {self.done}/{self.total} {self.unit} done, {rate:.0f} a second, "
                  f"{left:.0f} s left", file=sys.stderr, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()
