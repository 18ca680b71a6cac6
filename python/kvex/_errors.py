"""The exceptions of the kvex package.

Every exception of the package is a :class:`kvex.Error`. Each class also
inherits the built-in exception type that ``_kvex_driver_py`` raises for the
same failure, so ``except`` clauses written for either face keep working: a
query on an unknown table is a ``RuntimeError`` there and an insert into one a
``ValueError``, so :class:`UnknownTable` is both.
"""

from __future__ import annotations


class Error(Exception):
    """Base class of every error the kvex package raises.

    Attributes:
        kind: the name of the failure's kind, as the driver's core names it
            (``"Unavailable"``, ``"UnknownTable"``, ...).
        status: the storage node's status code where one applies (a node's
            answer, or the code a node would have answered), else ``None``.
        message: the node's own message for :class:`ServerError`; the whole
            text otherwise.
    """

    kind: str = ""
    status: int | None = None
    message: str = ""

    def __init__(self, text: str = "") -> None:
        super().__init__(text)
        self.message = text


class OperationalError(Error, ConnectionError, RuntimeError):
    """The session or the cluster could not do the operation; the caller's
    input was fine, and the same call may succeed later."""


class SessionClosed(OperationalError):
    """The session has ended: closed, failed for good, or inherited from the
    parent process across ``os.fork()``."""


class CoordinatorError(OperationalError):
    """ZooKeeper, the coordination service, could not be used: unreachable,
    a property such as "/node-count" missing or corrupted, or a write refused."""


class Unavailable(OperationalError):
    """The cluster cannot be used now: not enough live nodes, a node that
    cannot be reached, or an exchange with a node that failed."""


class Interrupted(Unavailable):
    """A change of the cluster (a node up or down, a new size) interrupted
    the operation; nothing is known of its effect."""


class NodeRefused(OperationalError):
    """A storage node refused the insert or delete."""


class ServerError(Error, RuntimeError):
    """A storage node answered with a non-zero status.

    ``status`` holds the code and ``message`` the node's own message.
    """


class UnknownTable(ServerError, ValueError):
    """No table of that name exists. ``status`` is 2103, what a node answers
    (and what it did answer, when the session asked the nodes)."""


class TableUnavailable(Error, ValueError, RuntimeError):
    """The table's schema in the coordination service cannot be read; the
    table cannot be used until it is mended or dropped."""


class SchemaError(Error, ValueError):
    """A schema that cannot be created, such as one with a column name used
    twice or a weight that is not a finite number; nothing was written."""


class DataError(Error, ValueError):
    """Rows that do not fit the table, such as bytes that are not whole rows
    of the table's row size; nothing was sent."""


class ProgrammingError(Error, ValueError):
    """An argument that cannot be sent, such as a table name that cannot be
    one (it holds "/")."""


class Timeout(Error, TimeoutError):
    """No answer came within the time limit. The session stays usable; what
    happened to the operation is not known (it may still take effect)."""


# The core's kinds of failure, by the names it gives them.
BY_KIND: dict[str, type[Error]] = {
    "SessionEnded": SessionClosed,
    "CoordinatorFailed": CoordinatorError,
    "Unavailable": Unavailable,
    "Interrupted": Interrupted,
    "Server": ServerError,
    "NodeRefused": NodeRefused,
    "UnknownTable": UnknownTable,
    "TableUnavailable": TableUnavailable,
    "InvalidSchema": SchemaError,
    "InvalidArgument": ProgrammingError,
    "InvalidRows": DataError,
    "Timeout": Timeout,
}

for _kind, _cls in BY_KIND.items():
    _cls.kind = _kind
