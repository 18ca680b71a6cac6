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


def _from_numpy(rows, cols, dtypes):
    """The frame read from the NumPy conversion when it reads the rows
    straight from their bytes (every column fixed-size, not nullable, not a
    pair; names NumPy takes as distinct fields): what the list path gives,
    without a Python object per value. None otherwise."""
    if len(rows) == 0:
        return None
    names = [name for name, _, _ in cols]
    if len(set(names)) != len(names) or "" in names:
        return None
    for (_, _, nullable), (np_type, pair) in zip(cols, dtypes):
        if nullable or pair or np_type == "object":
            return None
    arr = rows.to_numpy()
    columns = {}
    for (name, _, _), (np_type, _) in zip(cols, dtypes):
        values = arr[name]
        if np_type == "bool":
            values = values.view("uint8") != 0  # any byte but 0 reads as True, as in a row's tuple
        # A contiguous array of its own per column, which the frame keeps.
        columns[name] = np.ascontiguousarray(values).astype(np_type, copy=False)
    return pd.DataFrame(columns, copy=False)


def to_pd_df(rows, dtypes):
    # dtypes gives each column's NumPy type and whether it is a pair, as the
    # module decides it for every conversion: a pair column holds tuples of
    # two values of that type.
    cols = rows.row_type.columns
    fast = _from_numpy(rows, cols, dtypes)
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
