"""What each node sent of a result: :attr:`kvex.Rows.info`."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import _kvex_driver_py as _native


@dataclass(frozen=True)
class NodeInfo:
    """What one node answered, for a query's result or a scan: its
    ``index`` and ``address``, the ``rows`` and ``bytes`` of its answer
    received, the server's ``exec_time`` and ``query_id`` as its answer gave
    them (the driver does not interpret them), and the seconds from the
    request to the answer's ``first_byte`` and ``last_byte`` (None for what
    has not come). Every node's rows are checked against the count its
    answer announced: a result or a scan whose rows disagree fails."""

    index: int
    address: str
    rows: int
    bytes: int
    exec_time: int | None
    query_id: str | None
    first_byte: float | None
    last_byte: float | None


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
    return ResultInfo(
        tuple(
            NodeInfo(index, address, n, size, exec_time, query_id, first, last)
            for index, address, n, size, query_id, exec_time, first, last in _native._rows_sources(rows)
        )
    )
