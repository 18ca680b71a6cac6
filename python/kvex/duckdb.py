"""KVEX tables in DuckDB SQL: :func:`register` (needs duckdb and
``kvex-driver[polars]``; ``import kvex`` does not import DuckDB).

    import duckdb
    import kvex.duckdb

    con = duckdb.connect()
    kvex.duckdb.register(con, session, "points")
    con.sql("select avg(v) from points where x between 0 and 10")

The table is registered as the lazy polars frame of
:func:`kvex.polars.scan_table`. DuckDB hands such a frame the columns a
query reads and the filters of its ``WHERE`` it can write as polars
expressions; the frame sends those on the table's dimensions to the nodes
as boxes. DuckDB keeps applying its whole ``WHERE`` itself, so what it does
not hand over is still filtered, after the read.
"""

from __future__ import annotations

from typing import Any

from . import polars as _kvex_polars
from ._session import Session

__all__ = ["register"]


def register(connection: Any, source: Session | str, table: str, name: str | None = None, **settings: Any) -> Any:
    """Makes ``table`` readable as ``name`` (the table's name when None) in
    SQL on the DuckDB ``connection``; returns the connection.

    ``source`` and ``settings`` are as :func:`kvex.polars.scan_table` takes
    them (a connect string opens a session that lives as long as the
    registration). Every query reads the table anew, only inside the boxes
    its filters on dimensions allow."""
    frame = _kvex_polars.scan_table(source, table, **settings)
    connection.register(table if name is None else name, frame)
    return connection
