"""``python -m kvex``: the command line, as the ``kvex`` script runs it."""

from .cli import run

run()
