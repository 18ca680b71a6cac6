# Converts a Rows object into a NumPy structured array. Runs inside the
# extension module as the module "to_numpy"; needs nothing but numpy.
try:
    import numpy as np
except ImportError as e:
    raise ModuleNotFoundError(
        "Conversion to NumPy array requires the optional 'numpy' dependency. "
        "Install via the connector's [numpy], [convert] or [all] extra."
    ) from e


def to_np_arr(rows, exported, dtypes):
    # exported() gives the rows' bytes as to_bytes() would: a read-only view
    # of the result's own memory where it already lies so, else a copy.
    # dtypes gives each column's NumPy type and whether it is a pair, as
    # the module decides it for every conversion.
    record = [
        (name, (np_type, 2) if pair else np_type)
        for (name, _, _), (np_type, pair) in zip(rows.row_type.columns, dtypes)
    ]
    if not rows.row_type.any_nullable() and all(np_type != "object" for np_type, _ in dtypes):
        dtype = np.dtype(record).newbyteorder("<")
        return np.frombuffer(exported(), dtype=dtype, count=len(rows))
    return np.array(rows.to_list(), dtype=record)


def to_np_rows(rows, as_rows, packed, dtypes, offsets):
    # The rows as they lie in the result, for the kvex package: the record
    # above with each field at its offset in the row and the row's whole
    # size (padding included) as the item size, read from as_rows(): the
    # result's own memory where it is one run (no copy), else a copy of its
    # rows. One type for a table's rows whatever the result's size. Rows
    # with nullable or object fields keep the record above (packed()
    # gives its bytes, as exported() does there).
    if rows.row_type.any_nullable() or any(np_type == "object" for np_type, _ in dtypes):
        return to_np_arr(rows, packed, dtypes)
    record = np.dtype([
        (name, (np_type, 2) if pair else np_type)
        for (name, _, _), (np_type, pair) in zip(rows.row_type.columns, dtypes)
    ])
    names = list(record.names)  # as NumPy names them ("" becomes "f0", ...)
    dtype = np.dtype({
        "names": names,
        "formats": [record.fields[n][0] for n in names],
        "offsets": offsets,
        "itemsize": rows.row_type.row_size,
    }).newbyteorder("<")
    return np.frombuffer(as_rows(), dtype=dtype, count=len(rows))
