"""The boxes a read sends to the nodes, shared by every engine that reads
tables (:mod:`kvex.dask`, :mod:`kvex.polars`, :mod:`kvex.duckdb`,
:mod:`kvex.spark`, :mod:`kvex.ray`).

A read is given as boxes, as a filter (a polars predicate, or the filters
another engine hands over written as :class:`Condition`, :class:`AllOf`,
:class:`AnyOf` and :class:`Negation`), or both; :func:`plan` turns it into
the boxes to send, cut into partitions when asked. Column
values map to box coordinates as the nodes compare them: every value as a
double (integers widened, "epoch" as whole seconds, "ts" and "tp" as float
seconds), closed bounds, a box of fewer intervals leaving the remaining
dimensions open.

A predicate becomes boxes only where that is sound: the boxes may select
more rows than the predicate, never fewer. :attr:`Plan.exact` says whether
they select exactly its rows; when not, the engine applies the predicate
to what comes back.

Nothing here imports polars unless a predicate is given.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import decimal
import json
import math
from collections.abc import Mapping, Sequence
from fractions import Fraction
from typing import Any, Union

from _kvex_driver_py import RANGE_ALL

Interval = tuple[float, float]
BoxList = list[list[Interval]]

# Types whose values are single numbers: the ones a read can be cut along.
_INTEGRAL = {f"{s}{w}" for s in "iu" for w in (8, 16, 32, 64)} | {"bool", "epoch"}
_SCALAR = _INTEGRAL | {"f32", "f64", "ts", "tp"}

_OPEN: Interval = (-math.inf, math.inf)


@dataclasses.dataclass(frozen=True)
class Plan:
    """The box lists of a read, one a partition (one list when no
    partitions were asked), and whether they select exactly the rows of
    the predicate (True when there was none)."""

    pieces: list[BoxList]
    exact: bool


def dimensions(schema: Any) -> list[tuple[str, str]]:
    """The table's dimensions as (name, type) pairs, in box order."""
    types = {name: type_text for name, type_text, _ in schema.row_type.columns}
    return [(name, types[name]) for name in schema.indexed_columns()]


def plan(
    schema: Any,
    boxes: Sequence[Sequence[tuple[float, float]]] | None = None,
    predicate: Any = None,
    partitions: int | Mapping[str, int | Sequence[float]] | None = None,
    *,
    where: Filter | None = None,
) -> Plan:
    """The boxes to send for a read of ``boxes`` (None: the whole table)
    narrowed to the rows where the polars expression ``predicate`` and the
    filter ``where`` may hold, cut into ``partitions`` as :func:`split` cuts
    them (None: one list of boxes, not cut)."""
    given = normal_boxes(boxes)
    exact = True
    if predicate is not None or where is not None:
        dims = dimensions(schema)
        if any(len(box) > len(dims) for box in given):
            # Left as given, for the core to refuse with its own words.
            exact = False
        else:
            region = Region([_pad(box, len(dims)) for box in given], True)
            if predicate is not None:
                region = _and(region, predicate_region(dims, predicate))
            if where is not None:
                region = _and(region, filter_region(dims, where))
            given, exact = region.box_list(), region.exact
    if partitions is None:
        return Plan([given], exact)
    return Plan(split(schema, given, partitions), exact)


# ---- Cutting a read into partitions ----------------------------------------------


def _bounded(lo: float, hi: float) -> bool:
    # Strictly inside RANGE_ALL, the interval of the finite floats: a bound
    # at its ends (or at an infinity) leaves the dimension open, and an open
    # dimension cannot be cut into slabs of equal width.
    return RANGE_ALL[0] < lo and hi < RANGE_ALL[1]


def normal_boxes(boxes: Sequence[Sequence[tuple[float, float]]] | None) -> BoxList:
    """``boxes`` as lists of float pairs; None (the whole table) as one box
    of no interval."""
    if boxes is None:
        return [[]]  # a box of no dimension holds every row
    if isinstance(boxes, (str, bytes)) or not isinstance(boxes, Sequence):
        raise TypeError(f"boxes must be a sequence of boxes, not {type(boxes).__name__}")
    out = []
    for box in boxes:
        out.append([(float(lo), float(hi)) for lo, hi in box])
    return out


def cut_points(partitions: Any, boxes: BoxList, indexed: list[tuple[str, str]]) -> tuple[int, list[float]] | None:
    """The dimension to cut along and the cut points, or None for no cut."""
    column: str | None
    if isinstance(partitions, Mapping):
        if len(partitions) != 1:
            raise ValueError(f"partitions names one column to cut along, not {len(partitions)}")
        ((column, how),) = partitions.items()
    else:
        column, how = None, partitions
    count: int | None = None
    cuts: list[float] | None = None
    if isinstance(how, int) and not isinstance(how, bool):
        if how < 1:
            raise ValueError(f"partitions must be at least 1, not {how}")
        count = how
    elif column is not None and isinstance(how, Sequence) and not isinstance(how, (str, bytes)):
        cuts = [float(c) for c in how]
        if any(math.isnan(c) for c in cuts) or any(a >= b for a, b in zip(cuts, cuts[1:])):
            raise ValueError(f"the cut points of {column!r} must be numbers in increasing order, not {list(how)!r}")
    else:
        raise TypeError(
            "partitions must be an int or {column: int or cut points}, not " + type(partitions).__name__
        )
    if count == 1 and column is None:
        return None

    names = [n for n, _ in indexed]
    if column is not None:
        if column not in names:
            raise ValueError(f"cannot cut along {column!r}: it is not an indexed column of the table ({names})")
        dim = names.index(column)
        if indexed[dim][1] not in _SCALAR:
            raise ValueError(f"cannot cut along {column!r}: its values are {indexed[dim][1]}, not single numbers")
    else:
        found = [
            k for k, (_, t) in enumerate(indexed)
            if t in _SCALAR and all(len(b) > k and _bounded(*b[k]) for b in boxes)
        ]
        if not found:
            raise ValueError(
                f"partitions={count} needs a column to cut along: no indexed column of numbers or times is "
                "bounded in every box; give finite bounds, or cut points as partitions={column: [c1, c2, ...]}"
            )
        dim = found[0]

    if cuts is None:
        assert count is not None
        spans = [b[dim] for b in boxes if len(b) > dim and b[dim][0] <= b[dim][1]]
        if not spans or not all(_bounded(lo, hi) for lo, hi in spans) or len(spans) < len(boxes):
            raise ValueError(
                f"cannot cut {indexed[dim][0]!r} in {count}: it is not bounded in every box; "
                "give finite bounds, or the cut points"
            )
        lo, hi = min(s[0] for s in spans), max(s[1] for s in spans)
        step = hi / count - lo / count  # no overflow near the largest doubles
        cuts = [lo + step * i for i in range(1, count)]
        if indexed[dim][1] in _INTEGRAL:
            cuts = [math.floor(c) for c in cuts]
        cuts = sorted({c for c in cuts if lo <= c < hi})
    return dim, cuts


def clip(box: list[Interval], dim: int, lo: float, hi: float) -> list[Interval] | None:
    """``box`` with dimension ``dim`` narrowed to [lo, hi]; None when nothing is left."""
    if len(box) > dim:
        lo, hi = max(lo, box[dim][0]), min(hi, box[dim][1])
        if not lo <= hi:
            return None
        return box[:dim] + [(lo, hi)] + box[dim + 1 :]
    # The box leaves the dimensions from len(box) on open; they are spelt out
    # as (-inf, inf), which holds every value of a number or a pair but NaN.
    # (Tables hold no variable-length column, which no bounds would hold.)
    return box + [_OPEN] * (dim - len(box)) + [(lo, hi)]


def split(
    schema: Any,
    boxes: Sequence[Sequence[tuple[float, float]]] | None,
    partitions: int | Mapping[str, int | Sequence[float]],
) -> list[BoxList]:
    """The box lists of the partitions of a read of ``boxes`` (None: the whole
    table) from a table of ``schema``: no row lies in two of them, and every
    row of the read lies in one.

    The cut points split the column's values into slabs that share no
    value: with cut points c1 < c2 < ... the slabs are ``[-inf, c1]``,
    ``[next(c1), c2]``, ..., ``[next(ck), inf]``, ``next(c)`` being the
    double after ``c``, so a value on a cut point belongs to the slab below
    it; a partition reads its slab clipped to every box at once, so boxes
    that overlap still give each row once."""
    given = normal_boxes(boxes)
    if not given:
        return [[]]  # no box: no row, in one partition
    cut = cut_points(partitions, given, dimensions(schema))
    if cut is None:
        return [given]
    dim, cuts = cut
    edges = [-math.inf, *cuts]
    slabs = [
        (lo if i == 0 else math.nextafter(lo, math.inf), hi)
        for i, (lo, hi) in enumerate(zip(edges, [*cuts, math.inf]))
    ]
    pieces = []
    for lo, hi in slabs:
        piece = [b for b in (clip(box, dim, lo, hi) for box in given) if b is not None]
        if piece:
            pieces.append(piece)
    return pieces or [[]]


# ---- Regions: the boxes a predicate may hold in ------------------------------------

# More boxes than this are replaced by the one box around them all: a
# request stays small, and the predicate is applied to what comes back.
MAX_BOXES = 256


@dataclasses.dataclass(frozen=True)
class Region:
    """Boxes of one interval per dimension (a row of the region lies in one
    of them at least), and whether they hold exactly the rows where the
    predicate holds; when not, they hold those rows and maybe more."""

    boxes: list[tuple[Interval, ...]]
    exact: bool

    def box_list(self) -> BoxList:
        """The boxes as sent: open intervals at the end left out, repeats once."""
        out: BoxList = []
        seen = set()
        for box in self.boxes:
            trimmed = list(box)
            while trimmed and trimmed[-1] == _OPEN:
                trimmed.pop()
            key = tuple(trimmed)
            if key not in seen:
                seen.add(key)
                out.append(trimmed)
        return out

    def is_all(self) -> bool:
        return any(all(iv == _OPEN for iv in box) for box in self.boxes)


def _pad(box: list[Interval], n: int) -> tuple[Interval, ...]:
    return tuple(box) + (_OPEN,) * (n - len(box))


def _all(n: int, exact: bool) -> Region:
    return Region([(_OPEN,) * n], exact)


def _hull(boxes: list[tuple[Interval, ...]]) -> tuple[Interval, ...]:
    return tuple((min(iv[0] for iv in ivs), max(iv[1] for iv in ivs)) for ivs in zip(*boxes))


def _contains(a: tuple[Interval, ...], b: tuple[Interval, ...]) -> bool:
    return all(alo <= blo and bhi <= ahi for (alo, ahi), (blo, bhi) in zip(a, b))


def _capped(boxes: list[tuple[Interval, ...]], exact: bool) -> Region:
    boxes = list(dict.fromkeys(boxes))
    # A box inside another adds no row.
    boxes = [b for i, b in enumerate(boxes) if not any(j != i and _contains(a, b) for j, a in enumerate(boxes))]
    if len(boxes) > MAX_BOXES:
        return Region([_hull(boxes)], False)
    return Region(boxes, exact)


def _meet(a: tuple[Interval, ...], b: tuple[Interval, ...]) -> tuple[Interval, ...] | None:
    out = []
    for (alo, ahi), (blo, bhi) in zip(a, b):
        lo, hi = max(alo, blo), min(ahi, bhi)
        if not lo <= hi:
            return None
        out.append((lo, hi))
    return tuple(out)


def _and(a: Region, b: Region) -> Region:
    if (a.exact and not a.boxes) or (b.exact and not b.boxes):
        return Region([], True)  # exactly no row, whatever the other side holds
    boxes = [m for x in a.boxes for y in b.boxes if (m := _meet(x, y)) is not None]
    return _capped(boxes, a.exact and b.exact)


def _or(a: Region, b: Region) -> Region:
    if (a.exact and a.is_all()) or (b.exact and b.is_all()):
        return Region([(_OPEN,) * len(a.boxes[0] if a.boxes else b.boxes[0])], True)
    return _capped(a.boxes + b.boxes, a.exact and b.exact)


# ---- Conditions: a plain tree of comparisons ---------------------------------------
# ---- Predicates: polars expressions walked through their JSON form -----------------
#
# The JSON of Expr.meta.serialize(format="json") gives each node's kind, its
# operator and where its inputs sit; Expr.meta.pop() gives the inputs as
# expressions. Literal values are read by evaluating the literal's own
# expression with polars, never from the JSON, which writes NaN and the
# infinities as null and lists of values as Arrow bytes. Whatever is not
# understood holds every row, not exactly, so polars applies the predicate.

_FLIP = {"Lt": "Gt", "LtEq": "GtEq", "Gt": "Lt", "GtEq": "LtEq", "Eq": "Eq", "NotEq": "NotEq"}
_BETWEEN = {"Both": ("GtEq", "LtEq"), "Left": ("GtEq", "Lt"), "Right": ("Gt", "LtEq"), "None": ("Gt", "Lt")}
_PER_SECOND = {"ns": 10**9, "us": 10**6, "ms": 10**3}
# Whole numbers below this size are doubles exactly, with their neighbours.
_EXACT_INT = 2**53
# So many values of an is_in become one box each; more, one box around them.
MAX_VALUES = 64


def _kind(type_text: str) -> str | None:
    """How a dimension's values compare to a literal: "int" for integers,
    "epoch" for whole seconds seen as datetimes, "f64" for doubles ("ts" and
    "tp" among them), "f32"; None for pairs, which no predicate here bounds."""
    if type_text == "epoch":
        return "epoch"
    if type_text in _INTEGRAL:
        return "int"
    if type_text in ("f64", "ts", "tp"):
        return "f64"
    if type_text == "f32":
        return "f32"
    return None


@dataclasses.dataclass(frozen=True)
class _Dims:
    index: dict[str, tuple[int, str | None]]
    count: int

    def unknown(self) -> Region:
        return _all(self.count, False)

    def leaf(self, dim: int, intervals: list[Interval], exact: bool) -> Region:
        boxes = []
        for iv in intervals:
            box = [_OPEN] * self.count
            box[dim] = iv
            boxes.append(tuple(box))
        return _capped(boxes, exact)


def predicate_region(dims: list[tuple[str, str]], predicate: Any) -> Region:
    """The region of the rows where the polars expression ``predicate``
    may hold, over the dimensions ``dims`` (from :func:`dimensions`)."""
    if not isinstance(predicate, _pl().Expr):
        raise TypeError(f"predicate must be a polars expression, not {type(predicate).__name__}")
    ctx = _Dims({name: (k, _kind(t)) for k, (name, t) in enumerate(dims)}, len(dims))
    return _walk(predicate, ctx)


def _node(expr: Any) -> Any:
    return json.loads(expr.meta.serialize(format="json"))


def _inputs(expr: Any, wanted: list[Any]) -> list[Any] | None:
    """The input expressions of ``expr`` in the order of their JSON forms
    ``wanted``; None when two inputs that differ cannot be told apart."""
    kids = expr.meta.pop()
    forms = [_node(k) for k in kids]
    if len(forms) != len(wanted):
        return None
    out = []
    for want in wanted:
        matches = [i for i, f in enumerate(forms) if f == want]
        if not matches:
            return None
        if len(matches) > 1 and not all(kids[matches[0]].meta.eq(kids[i]) for i in matches[1:]):
            return None  # NaN and the infinities have one JSON form
        out.append(kids[matches[0]])
    return out


def _walk(expr: Any, ctx: _Dims) -> Region:
    node = _node(expr)
    if not isinstance(node, dict) or len(node) != 1:
        return ctx.unknown()
    ((kind, body),) = node.items()
    if kind == "BinaryExpr":
        op = body.get("op")
        if op in ("And", "LogicalAnd", "Or", "LogicalOr"):
            kids = _inputs(expr, [body["left"], body["right"]])
            if kids is None:
                return ctx.unknown()
            left, right = (_walk(k, ctx) for k in kids)
            return _and(left, right) if "And" in op else _or(left, right)
        if op in _FLIP:
            return _comparison(expr, body, op, ctx)
        return ctx.unknown()
    if kind == "Function":
        return _function(expr, body, ctx)
    if kind == "Ternary":
        kids = _inputs(expr, [body["predicate"], body["truthy"], body["falsy"]])
        if kids is None:
            return ctx.unknown()
        when, then, otherwise = (_walk(k, ctx) for k in kids)
        if when.exact and not when.boxes:
            return otherwise
        if when.exact and when.is_all():
            return then
        return dataclasses.replace(_or(_and(when, then), otherwise), exact=False)
    if kind == "Literal":
        value = _literal(expr)
        if value is not None and value.dtype == _pl().Boolean and len(value) == 1:
            return _all(ctx.count, True) if value[0] is True else Region([], True)
        if value is not None and value.dtype == _pl().Null:
            return Region([], True)  # null keeps no row
        return ctx.unknown()
    return ctx.unknown()


def _function(expr: Any, body: Any, ctx: _Dims) -> Region:
    function = body.get("function")
    inputs = body.get("input") or []
    boolean = function.get("Boolean") if isinstance(function, dict) else None
    if boolean in ("AllHorizontal", "AnyHorizontal"):
        kids = _inputs(expr, inputs)
        if kids is None or not kids:
            return ctx.unknown()
        regions = [_walk(k, ctx) for k in kids]
        out = regions[0]
        for r in regions[1:]:
            out = _and(out, r) if boolean == "AllHorizontal" else _or(out, r)
        return out
    if boolean in ("IsNull", "IsNotNull", "IsNan", "IsNotNan") and len(inputs) == 1:
        dim = _dimension(inputs[0], ctx)
        if dim is None:
            return ctx.unknown()
        if boolean in ("IsNan", "IsNotNan") and dim[1] not in ("f64", "f32"):
            return ctx.unknown()
        # A dimension holds no null and no NaN.
        return _all(ctx.count, True) if boolean.startswith("IsNot") else Region([], True)
    if isinstance(boolean, dict) and "IsBetween" in boolean and len(inputs) == 3:
        dim = _dimension(inputs[0], ctx)
        kids = _inputs(expr, inputs)
        if dim is None or kids is None or not all("Literal" in i for i in inputs[1:]):
            return ctx.unknown()
        ops = _BETWEEN.get(boolean["IsBetween"].get("closed"))
        if ops is None:
            return ctx.unknown()
        lower, upper = ops
        parts = [_bound(dim, op, kid, form, ctx) for op, kid, form in ((lower, kids[1], inputs[1]), (upper, kids[2], inputs[2]))]
        return _and(*parts)
    if isinstance(boolean, dict) and "IsIn" in boolean and len(inputs) == 2:
        dim = _dimension(inputs[0], ctx)
        kids = _inputs(expr, inputs)
        if dim is None or kids is None or "Literal" not in inputs[1]:
            return ctx.unknown()
        return _is_in(dim, kids[1], inputs[1], ctx)
    return ctx.unknown()


def _dimension(form: Any, ctx: _Dims) -> tuple[int, str, str | None] | None:
    """The dimension an input names, with its kind and, for a time column,
    the time unit polars compares it in: a column, or a time column cast to
    another unit (its values are whole seconds in any unit)."""
    if isinstance(form, dict) and "Function" in form:
        inner = form["Function"]
        temporal = inner.get("function", {})
        temporal = temporal.get("TemporalExpr", {}) if isinstance(temporal, dict) else {}
        unit = temporal.get("CastTimeUnit") if isinstance(temporal, dict) else None
        if isinstance(unit, str) and unit in _UNITS and len(inner.get("input", [])) == 1:
            found = _dimension(inner["input"][0], ctx)
            return (found[0], found[1], _UNITS[unit]) if found is not None and found[1] == "epoch" else None
        return None
    if not isinstance(form, dict) or not isinstance(form.get("Column"), str):
        return None
    dim, kind = ctx.index.get(form["Column"], (None, None))
    if dim is None or kind is None:
        return None
    return dim, kind, _epoch_unit() if kind == "epoch" else None


_UNITS = {"Nanoseconds": "ns", "Microseconds": "us", "Milliseconds": "ms"}
_epoch: list[str] = []


def _epoch_unit() -> str:
    """The time unit of an "epoch" column in polars (which has no seconds)."""
    if not _epoch:
        pl = _pl()
        try:
            import pyarrow as pa

            dtype = pl.from_arrow(pa.array([], pa.timestamp("s", tz="UTC"))).dtype
            _epoch.append(dtype.time_unit)
        except ImportError:
            _epoch.append("ms")
    return _epoch[0]


def _comparison(expr: Any, body: Any, op: str, ctx: _Dims) -> Region:
    left, right = body["left"], body["right"]
    if "Literal" in left and "Literal" not in right:
        left, right, op = right, left, _FLIP[op]
    dim = _dimension(left, ctx)
    if dim is None or "Literal" not in right:
        return ctx.unknown()
    kids = _inputs(expr, [body["left"], body["right"]])
    if kids is None:
        return ctx.unknown()
    literal = kids[1] if "Literal" in body["right"] else kids[0]
    return _bound(dim, op, literal, right, ctx)


def _pl() -> Any:
    import polars

    return polars


def _literal(expr: Any) -> Any:
    """The values of a literal expression as a polars Series, or None."""
    try:
        return _pl().select(expr).to_series()
    except Exception:  # noqa: BLE001 - a literal polars cannot evaluate is not pushed
        return None


def _numbers(kind: str, values: Any, dynamic: bool, unit: str | None = None) -> list[Any] | None:
    """The literal's values as numbers that compare with the dimension's
    values as polars compares them: ints or Fractions for "int" and
    "epoch" (exact), floats for "f64" and "f32"; None (a NaN stays a
    float NaN, a null is None) or None for the whole when they do not."""
    pl = _pl()
    dtype = values.dtype
    if dtype == pl.Null:
        return [None] * len(values)
    if kind == "epoch":
        if not isinstance(dtype, pl.Datetime) or dtype.time_zone is None or unit not in _PER_SECOND:
            return None  # a naive datetime: its instant is not known here
        # Polars brings the literal to the column's unit first, dropping
        # what is finer (1.0005 s compares as 1 s with milliseconds).
        values = values.cast(pl.Datetime(unit, dtype.time_zone))
        per = _PER_SECOND[unit]
        return [None if v is None else Fraction(v, per) for v in values.to_physical().to_list()]
    raw: list[Any] = values.to_list()
    if dtype.is_integer():
        if kind == "int":
            return raw
        limit = _EXACT_INT if kind == "f64" else 2**24
        if any(v is not None and abs(v) > limit for v in raw):
            return None
        return [None if v is None else float(v) for v in raw]
    if dtype in (pl.Float32, pl.Float64):
        if kind == "f64":
            return raw
        if kind == "f32":
            if dtype == pl.Float32:
                return raw
            # A float typed by polars only on use becomes the column's type.
            return list(values.cast(pl.Float32).to_list()) if dynamic else None
        if kind == "int" and dynamic:
            # Polars compares a whole-number column with such a float by the
            # numbers' values (it rewrites x > 2.5 as x > 2).
            if any(v is not None and not math.isfinite(v) for v in raw):
                return None
            return [None if v is None else Fraction(v) for v in raw]
    return None


def _dynamic(form: Any) -> bool:
    literal = form.get("Literal") if isinstance(form, dict) else None
    return isinstance(literal, dict) and "Dyn" in literal


def _bound(dim: tuple[int, str, str | None], op: str, literal: Any, form: Any, ctx: _Dims) -> Region:
    values = _literal(literal)
    if values is None or len(values) != 1:
        return ctx.unknown()
    numbers = _numbers(dim[1], values, _dynamic(form), dim[2])
    if numbers is None:
        return ctx.unknown()
    intervals, exact = _intervals(dim[1], op, numbers[0])
    return ctx.leaf(dim[0], intervals, exact)


def _is_in(dim: tuple[int, str, str | None], literal: Any, form: Any, ctx: _Dims) -> Region:
    pl = _pl()
    values = _literal(literal)
    if values is None:
        return ctx.unknown()
    if isinstance(values.dtype, (pl.List, pl.Array)):
        if len(values) != 1:
            return ctx.unknown()
        values = values.explode()
    numbers = _numbers(dim[1], values, _dynamic(form), dim[2])
    if numbers is None:
        return ctx.unknown()
    intervals: list[Interval] = []
    exact = True
    for v in numbers:
        ivs, ok = _intervals(dim[1], "Eq", v)
        intervals += ivs
        exact = exact and ok
    intervals = list(dict.fromkeys(intervals))
    if len(intervals) > MAX_VALUES:
        intervals, exact = [(min(i[0] for i in intervals), max(i[1] for i in intervals))], False
    return ctx.leaf(dim[0], intervals, exact)


def _intervals(kind: str, op: str, value: Any) -> tuple[list[Interval], bool]:
    """The intervals of a dimension's coordinates where ``column op value``
    holds, and whether exactly."""
    if value is None:
        return [], True  # a comparison with null keeps no row
    if op == "NotEq":
        below, a = _intervals(kind, "Lt", value)
        above, b = _intervals(kind, "Gt", value)
        return below + above, a and b
    if kind in ("int", "epoch"):
        return _whole(op, Fraction(value))
    return _floats(op, float(value))


def _floats(op: str, c: float) -> tuple[list[Interval], bool]:
    # Dimensions hold no NaN, and polars orders NaN above every number: a
    # NaN bound is above every value of the column.
    if math.isnan(c):
        return ([_OPEN] if op in ("Lt", "LtEq") else []), True
    if op == "Eq":
        return [(c, c)], True  # [0, 0] holds -0.0 too, as == does
    if op == "GtEq":
        return [(c, math.inf)], True
    if op == "LtEq":
        return [(-math.inf, c)], True
    if op == "Gt":
        return ([] if c == math.inf else [(math.nextafter(c, math.inf), math.inf)]), True
    if op == "Lt":
        return ([] if c == -math.inf else [(-math.inf, math.nextafter(c, -math.inf))]), True
    raise AssertionError(op)


def _whole(op: str, q: Fraction) -> tuple[list[Interval], bool]:
    # Whole-number columns: the bound is the nearest whole number inside,
    # exact while the nodes' doubles hold it and its neighbours; beyond, the
    # double nearest it (rounding keeps the order, so no row is lost).
    lo: int | None = None
    hi: int | None = None
    if op == "Eq":
        if q.denominator != 1:
            return [], True
        lo = hi = int(q)
    elif op == "GtEq":
        lo = math.ceil(q)
    elif op == "Gt":
        lo = math.floor(q) + 1
    elif op == "LtEq":
        hi = math.floor(q)
    elif op == "Lt":
        hi = math.ceil(q) - 1
    else:
        raise AssertionError(op)
    exact = all(b is None or abs(b) < _EXACT_INT for b in (lo, hi))
    return [(-math.inf if lo is None else float(lo), math.inf if hi is None else float(hi))], exact


# ---- Filters handed over by other engines, as plain values -------------------------
#
# Spark's pushed filters and Ray's expressions are written as these before
# they meet the dimensions. Their comparisons follow SQL and Arrow: a
# comparison with null keeps no row, and a column compared with a literal of
# another numeric type is compared by value (a float column with a double
# literal as doubles, which holds every float exactly). A NaN literal is
# ordered differently by the engines (above every number in Spark, nowhere
# in Arrow), so it is not bounded here.


@dataclasses.dataclass(frozen=True)
class Condition:
    """``column op value``: ``op`` one of "==", "!=", "<", "<=", ">", ">=",
    "in", "not in" (``value`` a sequence), "is null", "is not null" (no
    value). Values are ints, floats, Fractions, Decimals, None, or for an
    "epoch" column datetimes with a time zone."""

    column: str
    op: str
    value: Any = None


@dataclasses.dataclass(frozen=True)
class AllOf:
    """Rows where every part holds."""

    parts: tuple[Filter, ...]


@dataclasses.dataclass(frozen=True)
class AnyOf:
    """Rows where some part holds."""

    parts: tuple[Filter, ...]


@dataclasses.dataclass(frozen=True)
class Negation:
    """Rows where ``part`` does not hold (and is not null)."""

    part: Filter


Filter = Union[Condition, AllOf, AnyOf, Negation]

_OPS = {"==": "Eq", "!=": "NotEq", "<": "Lt", "<=": "LtEq", ">": "Gt", ">=": "GtEq"}
_COMPLEMENT = {
    "==": "!=", "!=": "==", "<": ">=", ">=": "<", ">": "<=", "<=": ">",
    "in": "not in", "not in": "in", "is null": "is not null", "is not null": "is null",
}


def filter_region(dims: list[tuple[str, str]], where: Filter) -> Region:
    """The region of the rows where ``where`` may hold, over the dimensions
    ``dims`` (from :func:`dimensions`); exact where the boxes hold exactly
    its rows."""
    ctx = _Dims({name: (k, _kind(t)) for k, (name, t) in enumerate(dims)}, len(dims))
    return _filter(where, ctx, negated=False)


def _filter(where: Any, ctx: _Dims, negated: bool) -> Region:
    # A negation is carried down to the comparisons (De Morgan): a dimension
    # holds no null and no NaN, so the complement of a comparison is the
    # comparison of the complementary operator.
    if isinstance(where, Negation):
        return _filter(where.part, ctx, not negated)
    if isinstance(where, (AllOf, AnyOf)):
        if not where.parts:
            return ctx.unknown()
        regions = [_filter(p, ctx, negated) for p in where.parts]
        meet = isinstance(where, AllOf) != negated
        out = regions[0]
        for r in regions[1:]:
            out = _and(out, r) if meet else _or(out, r)
        return out
    if not isinstance(where, Condition):
        return ctx.unknown()
    op = _COMPLEMENT.get(where.op) if negated else where.op
    dim, kind = ctx.index.get(where.column, (None, None))
    if op is None or dim is None or kind is None:
        return ctx.unknown()
    if op in ("is null", "is not null"):
        return _all(ctx.count, True) if op == "is not null" else Region([], True)
    if op in ("in", "not in"):
        values = where.value
        if isinstance(values, (str, bytes)) or not isinstance(values, (Sequence, frozenset, set)):
            return ctx.unknown()
        values = list(values)
        if op == "not in":
            if any(v is None for v in values):
                return ctx.unknown()  # SQL keeps no row, Arrow compares the null: left to the engine
            out = _all(ctx.count, True)
            for v in values:
                out = _and(out, _plain_leaf(dim, kind, "!=", v, ctx))
            return out
        intervals: list[Interval] = []
        exact = True
        for v in values:
            number = _plain_number(kind, v)
            if number is _UNKNOWN:
                return ctx.unknown()
            ivs, ok = _intervals(kind, "Eq", number)
            intervals += ivs
            exact = exact and ok
        intervals = list(dict.fromkeys(intervals))
        if len(intervals) > MAX_VALUES:
            intervals, exact = [(min(i[0] for i in intervals), max(i[1] for i in intervals))], False
        return ctx.leaf(dim, intervals, exact)
    if op not in _OPS:
        return ctx.unknown()
    return _plain_leaf(dim, kind, op, where.value, ctx)


_UNKNOWN = object()


def _plain_leaf(dim: int, kind: str, op: str, value: Any, ctx: _Dims) -> Region:
    if isinstance(value, float) and math.isinf(value):
        # A dimension holds no NaN, so an infinity orders its values as every
        # engine does: floats as IEEE compares them, whole numbers all
        # strictly between the two.
        if kind in ("f64", "f32"):
            intervals, exact = _intervals(kind, _OPS[op], value)
            return ctx.leaf(dim, intervals, exact)
        if kind in ("int", "epoch"):
            holds = op in ("<", "<=", "!=") if value > 0 else op in (">", ">=", "!=")
            return _all(ctx.count, True) if holds else Region([], True)
    number = _plain_number(kind, value)
    if number is _UNKNOWN:
        return ctx.unknown()
    intervals, exact = _intervals(kind, _OPS[op], number)
    return ctx.leaf(dim, intervals, exact)


def _plain_number(kind: str, value: Any) -> Any:
    """``value`` as :func:`_intervals` takes it for a dimension of ``kind``
    (None stays None: no row), or _UNKNOWN when it cannot be bounded."""
    if value is None:
        return None
    if kind == "epoch":
        if isinstance(value, _dt.datetime):
            if value.tzinfo is None or value.utcoffset() is None:
                return _UNKNOWN  # a naive time: its instant is not known here
            since = value - _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
            return Fraction((since.days * 86400 + since.seconds) * 10**6 + since.microseconds, 10**6)
        return _UNKNOWN
    if isinstance(value, _dt.datetime):
        return _UNKNOWN
    if isinstance(value, decimal.Decimal):
        if not value.is_finite():
            return _UNKNOWN
        value = Fraction(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            # NaN is ordered apart by each engine (an infinity is bounded by
            # _plain_leaf, but not as one value of a list).
            return _UNKNOWN
        return Fraction(value) if kind == "int" else value
    if isinstance(value, (int, Fraction)):
        if kind == "int":
            return Fraction(value)
        if kind == "f64":
            # The engines compare a double column with a whole number as
            # doubles; exact only while the double is the number.
            return float(value) if Fraction(float(value)) == value else _UNKNOWN
        if kind == "f32":
            # With a float column the number becomes a float (SQL and Arrow
            # alike): exact only while the float is the number.
            whole = value.denominator == 1 if isinstance(value, Fraction) else True
            return float(value) if whole and abs(value) <= 2**24 else _UNKNOWN
    return _UNKNOWN
