# Converts a Rows object into a NumPy structured array. Runs inside the
# extension module as the module "to_numpy"; needs nothing but numpy.
try:
    import numpy as np
except ImportError as e:
    raise ModuleNotFoundError(
        "Conversion to NumPy array requires the optional 'numpy' dependency. "
        "Install via the connector's [numpy], [convert] or [all] extra."
    ) from e

_SIGNED = {"i8", "i16", "i32", "i64"}
_UNSIGNED = {"u8", "u16", "u32", "u64"}
_NULLABLE_INTS = {t + "?" for t in _SIGNED | _UNSIGNED}
_FLOATS = {"f32", "f64", "f32?", "f64?"}
_FLOAT_TIMES = {"ts", "tp", "ts?", "tp?"}
_GEOMS = {"point", "line", "polygon", "mpoint", "mline", "mpolygon"}
_OBJECTS_BASE = {"str", "bstr"} | _GEOMS | {"g" + g for g in _GEOMS}
_OBJECTS = _OBJECTS_BASE | {t + "?" for t in _OBJECTS_BASE}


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
        return "object"
    if t in _SIGNED:
        return "int" + _digits(t)
    if t in _UNSIGNED:
        return "uint" + _digits(t)
    if t in _NULLABLE_INTS:
        return "object"
    if t in _FLOATS:
        return "float" + _digits(t)
    if t in _FLOAT_TIMES:
        return "float64"
    if t == "epoch":
        return "uint32"
    return "object"


def _column_type(t):
    if t.endswith("range") or t.endswith("change"):
        return (_simple(t.removesuffix("range").removesuffix("change")), 2)
    if t.endswith("range?") or t.endswith("change?"):
        return "object"
    return _simple(t)


def _fixed(np_type):
    if isinstance(np_type, tuple):
        np_type = np_type[0]
    return np_type == "bool" or np_type.startswith(("int", "uint", "float"))


def _converter(t, np_type):
    if not t.endswith("?") or np_type != "object":
        return None
    inner = _column_type(t.removesuffix("?"))
    if inner == "object":
        return None
    if isinstance(inner, tuple):
        elem = np.dtype(inner[0])
        return lambda v: None if v is None else np.array(v, dtype=elem)
    scalar = np.dtype(inner).type
    return lambda v: None if v is None else scalar(v)


def to_np_arr(rows, exported):
    # exported() gives the rows' bytes as to_bytes() would: a read-only view
    # of the result's own memory where it already lies so, else a copy.
    cols = rows.row_type.columns
    # The column list carries nullability apart: its type names never end
    # in "?", so nullable columns take the rules of their non-nullable type.
    names = [type_name for _, type_name, _ in cols]
    record = [(col_name, _column_type(t)) for col_name, t, _ in cols]
    if not rows.row_type.any_nullable() and all(_fixed(np_type) for _, np_type in record):
        dtype = np.dtype(record).newbyteorder("<")
        return np.frombuffer(exported(), dtype=dtype, count=len(rows))
    converters = [_converter(t, np_type) for t, (_, np_type) in _zip_strict(names, record)]
    values = rows.to_list()
    if any(c is not None for c in converters):
        values = [
            tuple(v if c is None else c(v) for v, c in _zip_strict(row, converters)) for row in values
        ]
    return np.array(values, dtype=record)
