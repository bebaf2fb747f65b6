"""release: the packages to hand to players, for every platform of
tools/platforms, of one signal and key.  docs/release.md says how to use it.

The -D options go to every target's configure.  For each target, in the
order of the table, it configures the target's preset, builds, runs cpack
(which refuses the example signal and any signal that a shipped file
prints), searches every package, and every file inside it, for the signal
whole, in halves and spread (vexmor_event.scanner), and runs the build's own
ctest (natively, or under the emulator that the preset's toolchain file
names: qemu-user, Wine).  Only when every target has passed does it make the
container image of the x86-64 program (vexmor_event.image), search it the
same way, make the platform entries (vexmor_event.entries), and put the
packages, the image and SHA256SUMS over them in place of build/release/, and
the entries in build/release-private/.  They are gathered beside those
first (vexmor_event.staging): a run that fails or is stopped (Ctrl-C,
SIGTERM) leaves the last build/release/ exactly as it was, and ends every
process it started.  --dry-run says what a run would install, build, write
and replace, and does nothing.

The first target is this machine's own.  Its test suite also tests the
others' executables: the dialogue, the exported names, the signal's absence
and a caller of check_flag.  The builds are kept in build/release-build/,
out of the folder handed out and closed to other users (the folder 0700,
each CMakeCache.txt 0600), as they hold the signal.  VEXMOR_RELEASE_EXTRA_TARGETS
names rows of the table that are not in every release.

SOURCE_DATE_EPOCH, the time every packed file carries, defaults to the last
commit's, so that any checkout of a commit releases the same bytes.

Exit status: 0 released; 1 a target failed, or was refused; 2 arguments
refused; 130 stopped by a signal.
"""
import hashlib
import os
import shutil

from vexmor_event import entries, facts, image, procs, tables, wine
from vexmor_event.derive import SOURCE
from vexmor_event.errors import Failed, Interrupted, Refused
from vexmor_event.inside import signal_inside
from vexmor_event.platforms import errors_of
from vexmor_event.staging import beside, swap_in

OUT = "build/release"
PRIVATE = "build/release-private"
WORK = "build/release-build"
USAGE = "%(prog)s [--dry-run] -DVEXMOR_SIGNAL=... -DVEXMOR_KEY_MULTIPLIER=... -DVEXMOR_KEY_ADDEND=... [-D...]"
# The labels of the tests that check the docs and tools/, not what is
# released: a release does not run them.
NOT_RELEASED = "^(docs|handouts|entries)$"
# The file name, as a pattern, of the package of each cpack kind.
PATTERNS = {"TGZ": "vexmor-*-{target}.tar.gz", "ZIP": "vexmor-*-{target}.zip", "DEB": "vexmor_*_*.deb"}


def add_parser(commands):
    parser = commands.add_parser(
        "release", help="make a release: every platform's packages of one signal and key",
        usage=USAGE,
        description="Makes every platform's packages of one signal and key, the container image and "
                    "SHA256SUMS in build/release/, and the platform entries in build/release-private/. "
                    "The -D options go to every platform's configure. See docs/release.md.")
    parser.add_argument("--dry-run", action="store_true",
                        help="say what would be installed, built, written and replaced, and do nothing")
    parser.set_defaults(run=run, options=True)


def say(text):
    print(f"vexmor-event release: {text}", flush=True)


def check_options(options):
    """The -D options, each passed to every configure; anything else is refused."""
    for option in options:
        name, equals, _ = option[2:].partition("=")
        if not option.startswith("-D") or not name or not equals:
            raise Refused(f"unknown argument {option!r}; options are -DNAME=VALUE, --dry-run and --help")
    if not options:
        raise Refused(f"no -D option; usage: {USAGE % {'prog': 'vexmor-event release'}}")
    return options


def run(args):
    options = check_options(args.options)
    try:
        rows = tables.release_rows(os.environ.get("VEXMOR_RELEASE_EXTRA_TARGETS", "").split())
    except Refused as why:
        raise Refused(f"VEXMOR_RELEASE_EXTRA_TARGETS: {why}") from None
    epoch = facts.source_date_epoch()
    # The builds read it too: the linker stamps a Windows program with it.
    os.environ["SOURCE_DATE_EPOCH"] = str(epoch)
    needed = tables.packages_for("build", "test", "package", "entries") + [p for row in rows for p in row.packages]
    if args.dry_run:
        dry_run(rows, options, needed, epoch)
        return 0
    say(f"SOURCE_DATE_EPOCH={epoch}")
    # Every target's tools first: a release that cannot make one of its
    # platforms makes none, rather than leaving it out.
    try:
        tables.install_missing(needed, say)
    except Failed as failure:
        raise Failed(f"{failure}; the build, the tests, the packaging or a platform lacks what it needs; "
                     "no release")
    try:
        Release(options).make(rows)
    except Interrupted as why:
        raise Interrupted(f"{why}; the last release is as it was")
    return 0


def dry_run(rows, options, needed, epoch):
    print(f"would install: {' '.join(tables.missing_packages(needed)) or 'nothing, all is there'}")
    for row in rows:
        print(f"would build: {row.target}, configure ({row.preset}) {' '.join(options)}, in {WORK}/{row.target}; "
              f"pack {' '.join(row.kinds)}; test")
    print(f"would write: {OUT}/ with the packages, the container image and SHA256SUMS, SOURCE_DATE_EPOCH={epoch}")
    print(f"would write: {PRIVATE}/ with the platform entries, for the organisers alone")
    for out in (OUT, PRIVATE):
        if (SOURCE / out).exists():
            print(f"would replace: {out}/, once every target has passed")


class Release:
    """One run: the builds made so far, the files to release, and the
    folders to clean up however it ends."""

    def __init__(self, options):
        self.options = options
        self.out, self.private, self.work = SOURCE / OUT, SOURCE / PRIVATE, SOURCE / WORK
        self.builds = []  # tested so far, whose Wine servers end with the run
        self.made = []  # the files to release
        self.host = None  # this machine's build, whose suite tests the others

    def make(self, rows):
        # The builds hold the signal: their folder is closed to other users,
        # and so is each configuration (CMakeCache.txt), whatever the umask.
        # The umask itself is left as it is: the tests run the program as
        # another user.
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.work.chmod(0o700)
        staging = beside(self.out)
        try:
            for row in rows:
                self.target(row)
            self.image()
            self.stage(staging)
            self.entries_and_swap(staging)
        finally:
            procs.stop_all()
            wine.end_servers(self.builds)
            shutil.rmtree(staging, ignore_errors=True)
        print((self.out / "SHA256SUMS").read_text(encoding="utf-8"), end="")

    def step(self, args, what, log=None):
        """Runs a step, its output to the terminal or to log; raises Failed,
        saying what and the log's errors, when it fails."""
        if log is None:
            status = procs.run(args, cwd=SOURCE).returncode
        else:
            with open(log, "wb") as out:
                status = procs.run(args, cwd=SOURCE, stdout=out, stderr=out).returncode
        if status != 0:
            raise Failed(f"{what}" + (f":\n{errors_of(log)}" if log is not None else ""))

    def target(self, row):
        """Configures, builds, packs, searches and tests one target; its
        packages join the release."""
        build = self.work / row.target
        relative = build.relative_to(SOURCE)
        say(f"{row.target}: configure ({row.preset}), build, pack, test")
        host = [f"-DVEXMOR_HOST_BUILD={self.host}"] if self.host else []
        try:
            self.step(["cmake", "--preset", row.preset, "-B", relative, *self.options, *host],
                      f"{row.target}: the configure failed", build.with_name(f"{row.target}.configure.log"))
        finally:
            if (build / "CMakeCache.txt").exists():
                (build / "CMakeCache.txt").chmod(0o600)
        self.step(["cmake", "--build", relative], f"{row.target}: the build failed")

        # cpack refuses what must not be handed out (the example signal, a
        # signal that a shipped file prints, a package that lacks a file),
        # so it comes before the tests: a refusal stops the release at once.
        shutil.rmtree(build / "packages", ignore_errors=True)
        self.step(["cpack", "--config", relative / "CPackConfig.cmake", "-B", relative / "packages",
                   "-G", ";".join(row.kinds)],
                  f"{row.target}: cpack refused or failed", build.with_name(f"{row.target}.cpack.log"))
        signal = facts.signal(build)
        for kind in row.kinds:
            pattern = PATTERNS.get(kind)
            if pattern is None:
                raise Failed(f"{row.target}: no file name known for packages of kind {kind}")
            files = sorted((build / "packages").glob(pattern.format(target=row.target)))
            if len(files) != 1 or not files[0].is_file():
                raise Failed(f"{row.target}: cpack made no single {pattern.format(target=row.target)} in "
                             f"{relative}/packages")
            search(files[0], signal)
            self.made.append(files[0])

        os.environ.update(WINEPREFIX=str(build / "wine"), WINEDEBUG="-all")
        self.builds.append(build)
        # Under load Wine's server now and then drops a program it runs
        # ("recvmsg: Connection reset by peer"), so a test that fails is run
        # once more; a fault of vexmor fails both runs.
        self.step(["ctest", "--test-dir", relative, "--output-on-failure", "--no-tests=error", "-j2",
                   "--repeat", "until-pass:2", "-LE", NOT_RELEASED],
                  f"{row.target}: its tests failed; none of its files goes into the release, and no release")
        wine.end_servers(self.builds)
        self.host = self.host or build

    def image(self):
        """The container image of the x86-64 vexmor packed above, searched
        as the packages were."""
        for package in list(self.made):
            if not (package.name.startswith("vexmor-") and package.name.endswith("-linux-x86_64.tar.gz")):
                continue
            made = package.with_name(package.name.removesuffix(".tar.gz") + ".oci.tar")
            try:
                say(image.make(package, made, self.host))
            except Failed as failure:
                raise Failed(f"the container image could not be made: {failure}")
            search(made, facts.signal(self.host), "the container image was refused")
            self.made.append(made)

    def stage(self, staging):
        """The release's files and SHA256SUMS in staging; the release is for
        everyone, so its modes say so whatever the umask."""
        lines = []
        for made in sorted(self.made, key=lambda path: path.name.encode()):
            shutil.copyfile(made, staging / made.name)
            (staging / made.name).chmod(0o644)
            lines.append(f"{hashlib.sha256((staging / made.name).read_bytes()).hexdigest()}  {made.name}\n")
        (staging / "SHA256SUMS").write_text("".join(lines), encoding="utf-8")
        (staging / "SHA256SUMS").chmod(0o644)
        staging.chmod(0o755)

    def entries_and_swap(self, staging):
        """The organisers' entries for the event platforms, closed to other
        users as they hold the signal: ctfcli's challenge folder with its
        healthcheck, and kCTF's Challenge (docs/platforms.md).  They are made
        from the staged release, and follow it into place, so that neither
        goes without the other.  A signal that is not UTF-8 can be no
        platform's flag: the release goes on without entries, and the last
        ones, of another signal, go."""
        folder = self.work / "entries"
        folder.mkdir(mode=0o700)
        made = True
        try:
            entries.make(staging, facts.signal(self.host), facts.read(self.host), entries.about_challenge(),
                         folder)
        except entries.NotText as why:
            say(f"no platform entries: {why}")
            made = False
        except (Failed, Refused) as failure:
            raise Failed(f"the platform entries could not be made: {failure}; no release")

        try:
            swap_in([(staging, self.out)])
        except OSError as error:
            raise Failed(f"could not put the release in place of {OUT}/ ({error.strerror}); "
                         "the last one is as it was")
        if not made:
            shutil.rmtree(self.private, ignore_errors=True)
            say(f"{OUT}/, without platform entries")
            return
        try:
            swap_in([(folder, self.private)])
        except OSError as error:
            raise Failed(f"the release is in {OUT}/, but its entries could not be put in place of {PRIVATE}/ "
                         f"({error.strerror})")
        say(f"{OUT}/ and, for the organisers alone, {PRIVATE}/")


def search(path, signal, refused=None):
    """Refuses the file path when it, or a file inside it, gives the signal
    away whole, in halves or spread."""
    where = signal_inside(path, signal)
    if where:
        raise Failed(f"{refused or 'refused'}: the signal stands in {where}, whole, in halves or spread; "
                     "no release")
