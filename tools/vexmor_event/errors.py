"""The tool's one idiom for errors.  A subcommand raises one of these; the
command line (vexmor_event.cli) prints it as one line naming the program and
the subcommand, and exits with its status.  Anything else that escapes is a
fault of the tool, reported the same way with status 2, never a traceback."""


class Refused(Exception):
    """Input or usage that cannot be taken: status 2."""
    status = 2


class Failed(Exception):
    """A step that failed: status 1."""
    status = 1


class Interrupted(BaseException):
    """Stopped by SIGINT, SIGTERM or SIGHUP: status 130."""
    status = 130
