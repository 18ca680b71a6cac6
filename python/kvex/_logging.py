"""The driver's log records, handed to Python's ``logging``.

Records keep the target they were written under, as a logger below "kvex":
"kvex_driver::v1::coordinator" becomes the logger
"kvex.kvex_driver.v1.coordinator". The driver writes only the records some
logger wants: the levels are read from ``logging`` and given to the driver
again whenever any level changes (looked at on every call of the package,
at the cost of one dictionary test). The "kvex" logger has a NullHandler, so
nothing is printed unless the program configures logging; setting KVEX_LOG
starts the driver's own output to standard error as well.
"""

from __future__ import annotations

import logging
import os
import threading
from typing import Any

import _kvex_driver_py

_native: Any = _kvex_driver_py

# Every target the driver writes under.
TARGETS = (
    "kvex_driver::v1",
    "kvex_driver::v1::coordinator",
    "kvex_driver::v1::zookeeper",
    "hexaplex_types::proto::v1",
    "hexaplex_types::cffi",
    "hexaplex_types::py",
    "kvex_core::cffi",
)

# The driver's levels, most verbose last, with the Python level each becomes.
_LEVELS = (("error", logging.ERROR), ("warning", logging.WARNING), ("info", logging.INFO),
           ("debug", logging.DEBUG), ("trace", 5))
_TO_PYTHON = dict(_LEVELS)

ROOT = logging.getLogger("kvex")
ROOT.addHandler(logging.NullHandler())

# A logger nobody else uses: `logging` empties every logger's level cache when
# any level changes, so an empty cache here says the levels must be read again.
_probe = logging.getLogger("kvex._levels")
_lock = threading.Lock()


def logger_name(target: str) -> str:
    """The Python logger of a driver target."""
    return "kvex." + target.replace("::", ".")


def _level_of(logger: logging.Logger) -> str:
    wanted = "off"
    for name, level in _LEVELS:
        if logger.isEnabledFor(level):
            wanted = name
    return wanted


def _emit(records: list[tuple[str, str, str]]) -> None:
    # On the driver's worker thread, with the interpreter lock.
    for level_name, target, message in records:
        logger = logging.getLogger(logger_name(target))
        level = _TO_PYTHON.get(level_name, logging.INFO)
        if logger.isEnabledFor(level):
            logger.handle(logger.makeRecord(logger.name, level, "(kvex driver)", 0, message, (), None))


def sync(handler: Any = None) -> None:
    """Gives the driver the levels the loggers have now."""
    with _lock:
        # The default first: the targets' own levels go on top of it.
        levels = [("", _level_of(ROOT))]
        levels += [(target, _level_of(logging.getLogger(logger_name(target)))) for target in TARGETS]
        _native._set_log_levels(levels, handler)
        _probe.isEnabledFor(logging.WARNING)  # fills the cache that tells of the next change


def check() -> None:
    """Reads the levels again if any changed since the last reading."""
    try:
        if _probe._cache:  # type: ignore[attr-defined]
            return
    except AttributeError:  # a logging module without the cache: read every time
        pass
    sync()


def start() -> None:
    if os.environ.get("KVEX_LOG"):
        _native._start_stderr_log()
    sync(_emit)
