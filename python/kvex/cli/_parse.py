"""What the command line's options say, turned into the values the session
takes: boxes (``--box x=0:10,y=*``), filter expressions (``--where``),
column specs (``--column x:f64``) and weights. Nothing here connects; each
parser raises :class:`UsageError` with a text that names the option.

A ``--where`` expression is parsed with Python's own parser (:mod:`ast`)
and nothing of it is ever run: only the node types listed below are taken,
and everything else is refused."""

from __future__ import annotations

from .._rows import _import

import ast
import math
from collections.abc import Sequence
from fractions import Fraction
from typing import Any

from .. import _planner

# A --where expression as this module keeps it, to filter batches:
#   ("and", a, b) | ("or", a, b) | ("cmp", column, op, number)
# with op one of "Lt", "LtEq", "Gt", "GtEq", "Eq", "NotEq"; as_filter gives
# the planner's form of it.
Cond = tuple[Any, ...]
_SYMBOL = {"Lt": "<", "LtEq": "<=", "Gt": ">", "GtEq": ">=", "Eq": "==", "NotEq": "!="}


def as_filter(condition: Cond) -> _planner.Filter:
    """The planner's filter of ``condition``."""
    head = condition[0]
    if head in ("and", "or"):
        parts = tuple(as_filter(kid) for kid in condition[1:])
        return _planner.AllOf(parts) if head == "and" else _planner.AnyOf(parts)
    _, column, op, value = condition
    return _planner.Condition(column, _SYMBOL[op], value)

Interval = tuple[float, float]


class UsageError(ValueError):
    """Input on the command line that cannot be used; the command exits with 2."""


class Failed(Exception):
    """A command that cannot be done, with the reason; it exits with 1."""


_PAIR_ENDINGS = ("range", "change")


def column_types(schema: Any) -> dict[str, str]:
    return {name: type_text for name, type_text, _ in schema.row_type.columns}


# ---- --box ---------------------------------------------------------------------------


def _bound(text: str, option: str, part: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise UsageError(f'{option}: "{part}": "{text}" is not a number') from None
    if math.isnan(value):
        raise UsageError(f'{option}: "{part}": NaN is no bound (it lies in no interval)')
    return value


def parse_interval(text: str, option: str = "--box", part: str = "") -> Interval:
    """``lo:hi`` (closed), ``lo:`` or ``:hi`` (open on one side), ``*``
    (every value, infinities included) or one number ``v`` (``v:v``)."""
    part = part or text
    text = text.strip()
    if text == "*":
        return (-math.inf, math.inf)
    if ":" not in text:
        v = _bound(text, option, part)
        return (v, v)
    lo_text, _, hi_text = text.partition(":")
    if ":" in hi_text:
        raise UsageError(f'{option}: "{part}": an interval is LOW:HIGH, with one colon')
    lo = _bound(lo_text, option, part) if lo_text.strip() else -math.inf
    hi = _bound(hi_text, option, part) if hi_text.strip() else math.inf
    return (lo, hi)


def parse_box(text: str, dimensions: Sequence[str], option: str = "--box") -> list[Interval]:
    """One box from ``name=interval[,name=interval...]``: the dimensions not
    named are open. ``*`` alone is the box of every row."""
    box: dict[int, Interval] = {}
    text = text.strip()
    if text in ("", "*"):
        return []
    for part in text.split(","):
        name, eq, interval = part.partition("=")
        name = name.strip()
        if not eq or not name:
            raise UsageError(f'{option}: "{part}" is not NAME=INTERVAL (for instance x=0:10 or y=*)')
        if name not in dimensions:
            known = ", ".join(dimensions) or "none"
            raise UsageError(f'{option}: "{name}" is not a dimension of the table (its dimensions: {known})')
        k = list(dimensions).index(name)
        if k in box:
            raise UsageError(f'{option}: "{name}" is given twice in one box')
        box[k] = parse_interval(interval, option, part)
    if not box:
        return []
    out: list[Interval] = []
    for k in range(max(box) + 1):
        out.append(box.get(k, (-math.inf, math.inf)))
    return out


# ---- --where -------------------------------------------------------------------------

_OPS: dict[type, str] = {
    ast.Lt: "Lt",
    ast.LtE: "LtEq",
    ast.Gt: "Gt",
    ast.GtE: "GtEq",
    ast.Eq: "Eq",
    ast.NotEq: "NotEq",
}
_FLIPPED = {"Lt": "Gt", "LtEq": "GtEq", "Gt": "Lt", "GtEq": "LtEq", "Eq": "Eq", "NotEq": "NotEq"}
# Longer expressions are refused before they are parsed: Python's parser
# would take them, but nobody types them, and a deep one costs its stack.
MAX_WHERE = 10_000


class _Where:
    def __init__(self, types: dict[str, str]) -> None:
        self.types = types

    def fail(self, node: ast.AST, what: str) -> UsageError:
        return UsageError(f"--where: {what} (at column {getattr(node, 'col_offset', 0) + 1})")

    def column(self, node: ast.AST) -> str | None:
        if not isinstance(node, ast.Name):
            return None
        name = node.id
        if name in ("inf", "Infinity") and name not in self.types:
            return None  # the number
        if name not in self.types:
            known = ", ".join(self.types)
            raise self.fail(node, f'"{name}" is not a column of the table (its columns: {known})')
        if self.types[name].endswith(_PAIR_ENDINGS):
            raise self.fail(node, f'"{name}" holds (lower, upper) pairs; --where compares columns of single numbers')
        return name

    def number(self, node: ast.AST) -> int | float | None:
        sign = 1
        while isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
            if isinstance(node.op, ast.USub):
                sign = -sign
            node = node.operand
        if isinstance(node, ast.Constant) and type(node.value) in (int, float):
            value: int | float = node.value  # type: ignore[assignment]
            if isinstance(value, float) and math.isnan(value):
                return None
            return sign * value
        if isinstance(node, ast.Name) and node.id in ("inf", "Infinity") and node.id not in self.types:
            return sign * math.inf
        return None

    def comparison(self, left: ast.AST, op: ast.cmpop, right: ast.AST) -> Cond:
        if isinstance(op, (ast.In, ast.NotIn)):
            name = self.column(left)
            if name is None or not isinstance(right, (ast.Tuple, ast.List, ast.Set)):
                raise self.fail(left, "'in' takes a column on its left and a list of numbers, as in x in (1, 2, 3)")
            values = [self.number(v) for v in right.elts]
            if not values or any(v is None for v in values):
                raise self.fail(right, "'in' takes a non-empty list of numbers")
            cmp = "Eq" if isinstance(op, ast.In) else "NotEq"
            join = "or" if isinstance(op, ast.In) else "and"
            out: Cond = ("cmp", name, cmp, values[0])
            for v in values[1:]:
                out = (join, out, ("cmp", name, cmp, v))
            return out
        if type(op) not in _OPS:
            raise self.fail(left, f"the operator {type(op).__name__} is not one of <, <=, >, >=, ==, !=, in, not in")
        name_left, name_right = self.column(left), self.column(right)
        for side, name in ((left, name_left), (right, name_right)):
            if name is None and self.number(side) is None:
                kind = type(side).__name__
                raise self.fail(side, f"{kind} is not allowed; a comparison takes a column and a number")
        if name_left is not None and name_right is None:
            value = self.number(right)
            if value is None:
                raise self.fail(right, "a column is compared with a number")
            return ("cmp", name_left, _OPS[type(op)], value)
        if name_right is not None and name_left is None:
            value = self.number(left)
            if value is None:
                raise self.fail(left, "a column is compared with a number")
            return ("cmp", name_right, _FLIPPED[_OPS[type(op)]], value)
        raise self.fail(left, "each comparison has one column and one number")

    def walk(self, node: ast.AST) -> Cond:
        if isinstance(node, ast.BoolOp):
            join = "and" if isinstance(node.op, ast.And) else "or"
            parts = [self.walk(v) for v in node.values]
            out = parts[0]
            for p in parts[1:]:
                out = (join, out, p)
            return out
        if isinstance(node, ast.Compare):
            pairs = []
            left = node.left
            for op, right in zip(node.ops, node.comparators):
                pairs.append(self.comparison(left, op, right))
                left = right
            out = pairs[0]
            for p in pairs[1:]:
                out = ("and", out, p)
            return out
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
            raise self.fail(node, "'not' is not supported; write the opposite comparison (not x < 1 is x >= 1)")
        raise self.fail(node, f"{ast.dump(node).split('(')[0]} is not allowed; write comparisons joined by and, or")


def parse_where(text: str, types: dict[str, str]) -> Cond:
    """The condition of a ``--where`` expression over columns of ``types``."""
    if len(text) > MAX_WHERE:
        raise UsageError(f"--where: the expression is longer than {MAX_WHERE} characters")
    try:
        tree = ast.parse(text.strip(), mode="eval")
    except SyntaxError as e:
        raise UsageError(f"--where: {e.msg} (at column {e.offset or 0})") from None
    except (RecursionError, MemoryError, ValueError):
        raise UsageError("--where: the expression is nested too deeply") from None
    try:
        return _Where(types).walk(tree.body)
    except RecursionError:
        raise UsageError("--where: the expression is nested too deeply") from None


def condition_columns(condition: Cond) -> list[str]:
    if condition[0] == "cmp":
        return [condition[1]]
    return [c for kid in condition[1:] for c in condition_columns(kid)]


# ---- The filter applied to batches, when the boxes hold more rows ----------------------

_INTEGER = {f"{s}{w}" for s in "iu" for w in (8, 16, 32, 64)} | {"epoch"}


def _integer_bounds(op: str, q: Fraction) -> tuple[str, int] | bool:
    """``x op q`` for whole numbers x as one comparison with a whole number,
    or True/False when it holds for every x or for none."""
    if op == "Eq":
        return ("eq", int(q)) if q.denominator == 1 else False
    if op == "NotEq":
        return ("ne", int(q)) if q.denominator == 1 else True
    if op == "Lt":
        return ("le", math.ceil(q) - 1)
    if op == "LtEq":
        return ("le", math.floor(q))
    if op == "Gt":
        return ("ge", math.floor(q) + 1)
    return ("ge", math.ceil(q))


def condition_mask(batch: Any, condition: Cond, types: dict[str, str]) -> Any:
    """A boolean array: which rows of ``batch`` hold ``condition``, compared
    as the boxes compare (floats as doubles, whole numbers exactly)."""
    np = _import("numpy", "cli", needed_by="kvex")
    pa = _import("pyarrow", "cli", needed_by="kvex")
    pc = _import("pyarrow.compute", "cli", needed_by="kvex")

    head = condition[0]
    if head in ("and", "or"):
        a, b = (condition_mask(batch, k, types) for k in condition[1:])
        return pc.and_(a, b) if head == "and" else pc.or_(a, b)
    _, name, op, value = condition
    column = batch.column(name)
    type_text = types[name]
    n = len(column)
    if type_text in _INTEGER:
        if type_text == "epoch":
            column = column.cast(pa.int64())
        if isinstance(value, float) and not math.isfinite(value):
            holds = (op in ("Lt", "LtEq", "NotEq")) == (value > 0)
            return pa.array(np.full(n, holds))
        got = _integer_bounds(op, Fraction(value))
        if isinstance(got, bool):
            return pa.array(np.full(n, got))
        how, bound = got
        t = column.type
        bits = t.bit_width
        lowest, highest = (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if pa.types.is_signed_integer(t) else (0, 2**bits - 1)
        if bound < lowest or bound > highest:
            # Outside the column's values: the same answer for every row.
            holds = {"eq": False, "ne": True, "le": bound > highest, "ge": bound < lowest}[how]
            return pa.array(np.full(n, holds))
        scalar = pa.scalar(bound, t)
        fn = {"eq": pc.equal, "ne": pc.not_equal, "le": pc.less_equal, "ge": pc.greater_equal}[how]
        return fn(column, scalar)
    column = column.cast(pa.float64())
    scalar = pa.scalar(float(value), pa.float64())
    fn = {
        "Lt": pc.less,
        "LtEq": pc.less_equal,
        "Gt": pc.greater,
        "GtEq": pc.greater_equal,
        "Eq": pc.equal,
        "NotEq": pc.not_equal,
    }[op]
    return pc.fill_null(fn(column, scalar), False)


# ---- create: --column, --weights -----------------------------------------------------


def parse_column(text: str) -> tuple[str, str]:
    name, colon, type_text = text.partition(":")
    if not colon or not name.strip() or not type_text.strip():
        raise UsageError(f'--column: "{text}" is not NAME:TYPE (for instance x:f64)')
    return name.strip(), type_text.strip()


def parse_weights(text: str, count: int) -> list[float]:
    parts = [p.strip() for p in text.split(",")]
    try:
        weights = [float(p) for p in parts]
    except ValueError:
        raise UsageError(f'--weights: "{text}" is not a list of numbers such as 1,1,0') from None
    if len(weights) != count:
        raise UsageError(f"--weights: {len(weights)} weights for {count} columns")
    return weights


def parse_columns(text: str | None, types: dict[str, str]) -> list[str] | None:
    if text is None:
        return None
    names = [n.strip() for n in text.split(",") if n.strip()]
    if not names:
        raise UsageError("--columns: no column named")
    for n in names:
        if n not in types:
            raise UsageError(f'--columns: "{n}" is not a column of the table (its columns: {", ".join(types)})')
    return names
