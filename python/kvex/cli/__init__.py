"""The ``kvex`` command line (``pip install kvex-driver[cli]``; also
``python -m kvex``): look at a cluster, create and drop tables, export a
table or a box of it to a file, load files into a table, delete rows.

The commands live in :mod:`kvex.cli._app` (click, thin); what they do is in
the small modules beside it. :func:`main` runs them and turns every failure
into one line on standard error and an exit code: 0 done, 1 failed, 2 bad
usage, 130 interrupted."""

from __future__ import annotations

import sys
from collections.abc import Sequence

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


def _say(text: str) -> None:
    # One line: a message that spans lines (pyarrow's do) is joined.
    print("kvex: " + " ".join(str(text).split()), file=sys.stderr, flush=True)


def main(argv: Sequence[str] | None = None) -> int:
    try:
        import click
    except ImportError:
        _say("the command line needs its extra: pip install 'kvex-driver[cli]'")
        return EXIT_FAILED

    from .. import CredentialsError, Error
    from ._app import cli
    from ._files import FileProblem
    from ._parse import Failed, UsageError

    try:
        cli.main(args=list(argv) if argv is not None else None, prog_name="kvex", standalone_mode=False)
        return EXIT_OK
    except click.exceptions.Exit as e:
        return int(e.exit_code)
    except click.UsageError as e:
        where = e.ctx.command_path if e.ctx is not None else "kvex"
        _say(f"{e.format_message()} (see {where} --help)")
        return EXIT_USAGE
    except UsageError as e:
        _say(str(e))
        return EXIT_USAGE
    except (KeyboardInterrupt, click.Abort):
        _say("interrupted")
        return EXIT_INTERRUPTED
    except (Error, CredentialsError, Failed, FileProblem) as e:
        _say(str(e))
        return EXIT_FAILED
    except click.ClickException as e:
        _say(e.format_message())
        return EXIT_FAILED
    except OSError as e:
        _say(f"{e.filename}: {e.strerror}" if e.filename else str(e))
        return EXIT_FAILED
    except BrokenPipeError:
        return EXIT_FAILED
    except Exception as e:  # noqa: BLE001 - a fault of ours still gets one line
        _say(f"unexpected {type(e).__name__}: {e}")
        return EXIT_FAILED


def run() -> None:
    """The console script's entry point."""
    sys.exit(main())
