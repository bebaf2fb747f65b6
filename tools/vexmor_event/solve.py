"""solve FILE: the signal a vexmor program accepts, from its bytes alone."""


def add_parser(commands):
    parser = commands.add_parser("solve", help="print the signal a vexmor program accepts, from its bytes alone")
    parser.add_argument("file", metavar="FILE")
    parser.set_defaults(run=run)


def run(args):
    raise NotImplementedError
