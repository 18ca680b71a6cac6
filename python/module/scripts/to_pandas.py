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


def _from_columns(rows, cols, dtypes, columns):
    """The frame made from the rows' columns, each transposed on its own by
    the module (see to_pd_df), when every column is fixed-size, not
    nullable and not a pair, and the names are distinct and not empty (the
    list path stores a name once, the last column of it winning): what the
    list path gives, without a Python object per value. None otherwise."""
    if len(rows) == 0:
        return None
    names = [name for name, _, _ in cols]
    if len(set(names)) != len(names) or "" in names:
        return None
    for (_, _, nullable), (np_type, pair) in zip(cols, dtypes):
        if nullable or pair or np_type == "object":
            return None
    frame = {}
    for (name, _, _), (np_type, _), values in zip(cols, dtypes, columns()):
        # The column's own buffer, which the frame keeps: no second copy.
        # Booleans come as bytes 0 or 1 (any byte but 0 reads as True, as
        # in a row's tuple).
        frame[name] = np.frombuffer(values, dtype=np_type)
    return pd.DataFrame(frame, copy=False)


def to_pd_df(rows, dtypes, columns):
    # dtypes gives each column's NumPy type and whether it is a pair, as the
    # module decides it for every conversion: a pair column holds tuples of
    # two values of that type. columns() gives every column's values on
    # their own, transposed from the rows at once (by several threads for a
    # large result), for rows of non-nullable fixed-size columns.
    cols = rows.row_type.columns
    fast = _from_columns(rows, cols, dtypes, columns)
    if fast is not None:
        return fast
    df = pd.DataFrame()
    values = rows.to_list()
    if values:
        by_column = list(zip(*values))
    else:
        by_column = [() for _ in cols]
    for (name, _, _), (np_type, pair), vals in zip(cols, dtypes, by_column):
        if pair:
            scalar = np.dtype(np_type).type
            vals = [None if v is None else (scalar(v[0]), scalar(v[1])) for v in vals]
        df[name] = pd.Series(list(vals), dtype="object" if pair else np_type)
    return df
