"""What each node sent of a result: :attr:`kvex.Rows.info`."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import _kvex_driver_py as _native


@dataclass(frozen=True)
class NodeInfo:
    """One node's part of a result.

    ``rows`` and ``bytes`` are what arrived from it (the bytes of its
    answer); ``query_id`` and ``exec_time`` are what its answer said at its
    end (the server's own query identifier and execution time, in the
    server's units); ``first_byte`` and ``last_byte`` are the seconds from
    the request to its answer's first and last byte."""

    index: int
    address: str
    rows: int
    bytes: int
    query_id: str
    exec_time: int
    first_byte: float
    last_byte: float


@dataclass(frozen=True)
class ResultInfo:
    """Where a result came from: one :class:`NodeInfo` per node asked, in
    the nodes' order."""

    nodes: tuple[NodeInfo, ...]

    @property
    def rows(self) -> int:
        """The rows of every node."""
        return sum(n.rows for n in self.nodes)

    @property
    def bytes(self) -> int:
        """The bytes of every node's answer."""
        return sum(n.bytes for n in self.nodes)


def of_rows(rows: Any) -> ResultInfo:
    return ResultInfo(tuple(NodeInfo(*entry) for entry in _native._rows_sources(rows)))
