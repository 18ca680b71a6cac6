"""kvex: the Python client of KVEX, a store of typed tables spread over a
cluster of storage nodes.

    import kvex

    with kvex.connect("127.0.0.1:2181") as session:
        schema = kvex.Schema("points", [("x", "f64"), ("y", "f64")])
        session.create_table(schema)
        session.insert("points", [(1.0, 2.0), (3.5, 4.0)])
        rows = session.query("points", [[(0.0, 10.0), kvex.RANGE_ALL]])
        print(rows.to_pandas())     # or to_arrow(), to_polars(), to_numpy()

Blocking calls release the interpreter lock while they wait, stop for
Ctrl-C and take a ``timeout``; :func:`connect_async` gives the same session
for asyncio. Errors are :class:`Error` subclasses that also inherit the
built-in types ``_kvex_driver_py`` raises for the same failures. The
driver's log records go to ``logging`` under the "kvex" loggers.

:mod:`kvex.dask`, imported on its own (it needs Dask), reads tables into
Dask frames partition by partition and writes frames back; :mod:`kvex.spark`
and :mod:`kvex.ray` do the same for Spark (a data source) and Ray datasets;
:mod:`kvex.polars` and :mod:`kvex.duckdb` make tables lazy polars frames and
DuckDB tables whose filters go to the nodes as boxes.

``Schema`` and ``RANGE_ALL`` are those of ``_kvex_driver_py``;
``kvex.RowType``, the type of ``Schema.row_type`` and ``Rows.row_type``, is
there for annotations. Query results are :class:`Rows`, which add Arrow,
polars and batch conversions to those of the module's results;
:meth:`Session.scan` gives a result larger than memory as a :class:`Scan` of
Arrow record batches made while the nodes' answers arrive.

:meth:`Session.events` and :meth:`Session.on_event` tell of the cluster's
changes (:class:`Event`, :class:`EventKind`). When the program has set an
OpenTelemetry tracer provider, every call is a span, and with a meter
provider its duration goes to ``db.client.operation.duration``.
"""

from __future__ import annotations

from typing import Any

import _kvex_driver_py
from _kvex_driver_py import RANGE_ALL, Schema
from _kvex_driver_py import RowType as RowType  # for annotations; the module's class, with its empty docstring

from . import _logging
from ._errors import (
    BY_KIND,
    CoordinatorError,
    DataError,
    Error,
    Interrupted,
    NodeRefused,
    OperationalError,
    ProgrammingError,
    SchemaError,
    ServerError,
    SessionClosed,
    TableUnavailable,
    Timeout,
    Unavailable,
    UnknownTable,
)
from ._connector import Connector, CredentialsError
from ._events import AsyncEvents, Event, EventKind, EventListener, Events
from ._info import NodeInfo, ResultInfo
from ._rows import Rows
from ._scan import AsyncScan, NodeProgress, Progress, Scan, ScanInfo
from ._session import AsyncSession, Box, Node, Session, Status, connect, connect_async

__version__: str = _kvex_driver_py.__version__

__all__ = [
    "RANGE_ALL",
    "AsyncEvents",
    "AsyncScan",
    "AsyncSession",
    "Box",
    "Connector",
    "CoordinatorError",
    "CredentialsError",
    "DataError",
    "Error",
    "Event",
    "EventKind",
    "EventListener",
    "Events",
    "Interrupted",
    "Node",
    "NodeInfo",
    "NodeProgress",
    "NodeRefused",
    "OperationalError",
    "ProgrammingError",
    "Progress",
    "ResultInfo",
    "Rows",
    "Scan",
    "ScanInfo",
    "Schema",
    "SchemaError",
    "ServerError",
    "Session",
    "SessionClosed",
    "Status",
    "TableUnavailable",
    "Timeout",
    "Unavailable",
    "UnknownTable",
    "connect",
    "connect_async",
]

_native: Any = _kvex_driver_py
_native._set_error_classes(dict(BY_KIND))
_logging.start()
