# Converts a Rows object into a pandas DataFrame. Runs inside the extension
# module as the module "to_pandas"; needs nothing but pandas.
try:
    import numpy as np
    import pandas as pd
except ImportError as e:
    raise ModuleNotFoundError(
        "Conversion to Pandas DataFrame requires the optional 'pandas' dependency. "
        "Install via the connector's [pandas], [convert] or [all] extra."
    ) from e

_SIGNED = {"i8", "i16", "i32", "i64"}
_UNSIGNED = {"u8", "u16", "u32", "u64"}
_FLOATS = {"f32", "f64", "f32?", "f64?"}
_FLOAT_TIMES = {"ts", "tp", "ts?", "tp?"}


def _zip_strict(*its):
    lists = [list(it) for it in its]
    if any(len(x) != len(lists[0]) for x in lists):
        raise ValueError("zip() arguments have different lengths")
    return zip(*lists)


def _digits(t):
    return t.removesuffix("?")[1:]


def _simple(t):
    if t == "bool":
        return "bool"
    if t == "bool?":
        return "boolean"
    if t in _SIGNED:
        return "int" + _digits(t)
    if t.endswith("?") and t[:-1] in _SIGNED:
        return "Int" + _digits(t)
    if t in _UNSIGNED:
        return "uint" + _digits(t)
    if t.endswith("?") and t[:-1] in _UNSIGNED:
        return "UInt" + _digits(t)
    if t in _FLOATS:
        return "float" + _digits(t)
    if t in _FLOAT_TIMES:
        return "float64"
    if t == "epoch":
        return "uint32"
    if t == "epoch?":
        return "UInt32"
    if t in ("str", "str?"):
        return "string"
    return "object"


_PAIR_ENDINGS = ("range", "range?", "change", "change?")


def _column_type(t):
    if t.endswith(_PAIR_ENDINGS):
        return "object"
    return _simple(t)


def _converter(t):
    if not t.endswith(_PAIR_ENDINGS):
        return None
    inner = t.removesuffix("?").removesuffix("range").removesuffix("change")
    pd_type = _simple(inner)
    if pd_type == "object":
        return None
    scalar = pd.api.types.pandas_dtype(pd_type).type
    return lambda v: None if v is None else (scalar(v[0]), scalar(v[1]))


_FIXED_KINDS = ("bool", "int", "uint", "float")


def _from_numpy(rows, cols):
    """The frame read from the NumPy conversion when it reads the rows
    straight from their bytes (every column fixed-size, not nullable, not a
    pair; names NumPy takes as distinct fields): what the list path gives,
    without a Python object per value. None otherwise."""
    if len(rows) == 0:
        return None
    names = [name for name, _, _ in cols]
    if len(set(names)) != len(names) or "" in names:
        return None
    for _, t, nullable in cols:
        if nullable or not _column_type(t).startswith(_FIXED_KINDS):
            return None
    arr = rows.to_numpy()
    columns = {}
    for name, t, _ in cols:
        values = arr[name]
        if t == "bool":
            values = values.view("uint8") != 0  # any byte but 0 reads as True, as in a row's tuple
        # A contiguous array of its own per column, which the frame keeps.
        columns[name] = np.ascontiguousarray(values).astype(_column_type(t), copy=False)
    return pd.DataFrame(columns, copy=False)


def to_pd_df(rows):
    cols = rows.row_type.columns
    fast = _from_numpy(rows, cols)
    if fast is not None:
        return fast
    df = pd.DataFrame()
    values = rows.to_list()
    if values:
        by_column = list(_zip_strict(*values))
    else:
        by_column = [() for _ in cols]
    for (name, type_name, _), vals in _zip_strict(cols, by_column):
        t = type_name  # never ends in "?": nullable columns follow their plain type
        conv = _converter(t)
        if conv is not None:
            vals = [conv(v) for v in vals]
        df[name] = pd.Series(list(vals), dtype=_column_type(t))
    return df
