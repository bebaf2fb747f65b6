"""Staging and the swap into place: what a run makes is gathered in a
folder beside its output, closed to other users, and put in place of the
last output by renames on the same file system only once the whole run has
passed.  Should a rename fail, the last outputs are put back as they were.
The release, its entries and the handouts all put their outputs in place
here."""
import shutil
import tempfile
from pathlib import Path


def beside(out, kind="staging"):
    """A new folder beside out, mode 0700 whatever the umask, for what will
    take its place: OUT.KIND-XXXXXX."""
    out = Path(out)
    out.parent.mkdir(parents=True, exist_ok=True)
    folder = Path(tempfile.mkdtemp(prefix=f"{out.name}.{kind}-", dir=out.parent))
    folder.chmod(0o700)
    return folder


def _there(path):
    return path.exists() or path.is_symlink()


def swap_in(pairs, aside=None):
    """Puts each new folder of pairs, (new, out), in place of its out, all or
    none.  The last outputs are renamed into aside (by default a folder made
    beside the first out) before the new ones take their places, and removed
    once all have.  Raises OSError, with every last output back in its place,
    when a rename fails."""
    pairs = [(Path(new), Path(out)) for new, out in pairs]
    own_aside = aside is None
    aside = beside(pairs[0][1], "last") if own_aside else Path(aside)
    lasts, placed = [], []
    try:
        for at, (_, out) in enumerate(pairs):
            if _there(out):
                last = aside / f"last-{at}-{out.name}"
                out.rename(last)
                lasts.append((last, out))
        for new, out in pairs:
            new.rename(out)
            placed.append((new, out))
    except OSError:
        for new, out in reversed(placed):
            out.rename(new)
        for last, out in reversed(lasts):
            last.rename(out)
        if own_aside:
            shutil.rmtree(aside, ignore_errors=True)
        raise
    if own_aside:
        shutil.rmtree(aside, ignore_errors=True)
    else:
        for last, _ in lasts:
            shutil.rmtree(last, ignore_errors=True)
