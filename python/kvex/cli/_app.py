"""The commands of ``kvex``: options read by click, the work done by the
modules beside this one, output drawn by rich (or JSON with --json)."""

from __future__ import annotations

from .._rows import _import

import functools
import json
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import click

from .. import _planner, _session
from .._connector import Connector
from . import _files, _load, _parse, _progress
from ._parse import Failed, UsageError

# Rows a query shows on the terminal when no --limit is given.
SHOWN_ROWS = 20


def _rows(n: int) -> str:
    return f"{n:,} row" if n == 1 else f"{n:,} rows"


@dataclass(frozen=True)
class Common:
    zk: str | None
    timeout: float | None
    tls_ca_file: str | None
    tls_cert_file: str | None
    tls_key_file: str | None
    zk_auth_env: str | None
    zk_auth_file: str | None
    zk_auth_scheme: str
    json: bool
    quiet: bool

    def connector(self, liveness: _session.Liveness = "covered") -> Connector:
        if not self.zk:
            raise UsageError("no cluster named: give --zk HOST:PORT[,...][/chroot] or set KVEX_ZK")
        limits: dict[str, Any] = {}
        if self.timeout is not None:
            limits = {"connect_timeout": self.timeout, "call_timeout": self.timeout}
        return Connector(
            self.zk,
            liveness=liveness,
            tls_ca_file=self.tls_ca_file,
            tls_cert_file=self.tls_cert_file,
            tls_key_file=self.tls_key_file,
            zk_auth_scheme=self.zk_auth_scheme,
            zk_auth_env=self.zk_auth_env,
            zk_auth_file=self.zk_auth_file,
            **limits,
        )

    def session(self) -> _session.Session:
        return self.connector().connect()

    def bar(self, label: str) -> _progress.Bar:
        return _progress.Bar(_progress.wanted(self.quiet), label)


_COMMON_NAMES = [
    "zk", "timeout", "tls_ca_file", "tls_cert_file", "tls_key_file", "zk_auth_env", "zk_auth_file",
    "zk_auth_scheme", "json_output", "quiet",
]


def common(fn: Callable[..., Any]) -> Callable[..., Any]:
    """The options every command takes, handed to it as one :class:`Common`."""
    options = [
        click.option("--zk", envvar="KVEX_ZK", metavar="CONNECT",
                     help="ZooKeeper connect string, host:port[,host:port...][/chroot] (or KVEX_ZK)."),
        click.option("--timeout", type=click.FloatRange(min=0, min_open=True), metavar="SECONDS",
                     help="Longest wait to connect and for each call (default: 30 s to connect, 300 s a call)."),
        click.option("--tls-ca-file", type=click.Path(dir_okay=False), help="PEM certificates to trust for tcp+tls:// servers."),
        click.option("--tls-cert-file", type=click.Path(dir_okay=False), help="Client certificate chain (PEM)."),
        click.option("--tls-key-file", type=click.Path(dir_okay=False), help="Key of the client certificate (PEM)."),
        click.option("--zk-auth-env", metavar="NAME",
                     help="Environment variable holding the ZooKeeper credentials (user:password for digest)."),
        click.option("--zk-auth-file", type=click.Path(dir_okay=False), help="File holding the ZooKeeper credentials."),
        click.option("--zk-auth-scheme", default="digest", show_default=True, help="Scheme of the credentials."),
        click.option("--json", "json_output", is_flag=True, help="Machine-readable output on standard output."),
        click.option("--quiet", "-q", is_flag=True, help="No progress bar."),
    ]

    @functools.wraps(fn)
    def wrapped(**kwargs: Any) -> Any:
        values = {name: kwargs.pop(name) for name in _COMMON_NAMES}
        values["json"] = values.pop("json_output")
        if values["zk_auth_env"] is not None and values["zk_auth_file"] is not None:
            raise UsageError("give --zk-auth-env or --zk-auth-file, not both")
        return fn(Common(**values), **kwargs)

    for option in reversed(options):
        wrapped = option(wrapped)
    return wrapped


def _emit(c: Common, data: Any, text: Callable[[], None]) -> None:
    if c.json:
        click.echo(json.dumps(data, ensure_ascii=False, allow_nan=False))
    else:
        text()


def _console() -> Any:
    from rich.console import Console

    return Console()


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="kvex-driver", prog_name="kvex")
def cli() -> None:
    """Look at a KVEX cluster, export and load tables."""


def _confirm(question: str) -> bool:
    """The answer to a yes/no question on the terminal; no answer (standard
    input ended) is no."""
    typed = sys.stdin is not None and sys.stdin.isatty()
    try:
        answer = bool(click.confirm(question, err=True))
    except click.Abort:
        if typed:
            raise  # Ctrl-C at the question
        answer = False
    if not typed:
        click.echo("", err=True)  # the answer was not echoed: end the question's line
    return answer


# ---- status ------------------------------------------------------------------------

_RULES = {"covered": "every shard held by a live node", "all": "every node live"}


def _open_unchecked(connector: Connector, liveness: _session.Liveness) -> tuple[_session.Session, int, str]:
    """A session that stays open whatever the cluster's state, with its
    first decision (0 connected, 1 not usable, 2 ZooKeeper failed)."""
    settings = connector._settings()
    native = _session._start(
        connector.connect_string,
        liveness,
        settings["response_timeout"],
        settings["call_timeout"],
        (settings["tls_ca_file"], settings["tls_cert_file"], settings["tls_key_file"]),
        settings["zk_auth"],
        settings["schema_acl"],
    )
    try:
        number, reason, _ = native.wait_started(settings["connect_timeout"])
    except BaseException:
        native.close()
        raise
    return _session.Session(native), number, reason


def status_of(sessions: dict[str, _session.Session]) -> dict[str, Any]:
    """What ``kvex status`` shows: ZooKeeper's state, the cluster's nodes
    and whether it is usable under each liveness rule (each rule decided by
    a session of its own, as the core decides it)."""
    out: dict[str, Any] = {
        "coordinator": "connected",
        "coordinator_reason": None,
        "cluster_size": None,
        "nodes": [],
        "liveness": {},
    }
    for rule, s in sessions.items():
        state = s.status()
        reason = s.status_reason()
        out["liveness"][rule] = {
            "usable": state == _session.Status.CONNECTED,
            "status": state.name.lower(),
            "reason": reason,
        }
        if state == _session.Status.COORDINATOR_ERROR:
            out["coordinator"] = "failed"
            out["coordinator_reason"] = reason
    if out["coordinator"] == "connected":
        any_session = next(iter(sessions.values()))
        size, nodes = any_session._native.cluster_nodes(None)
        out["cluster_size"] = size or None  # 0: the view was never read
        out["nodes"] = [{"index": i, "address": a} for i, a in nodes]
        counts = any_session.metrics().get("coordinator", {})
        out["coordinator_events"] = counts
    return out


def _status_view(st: dict[str, Any]) -> Any:
    from rich.console import Group
    from rich.table import Table
    from rich.text import Text

    parts: list[Any] = []
    coord = st["coordinator"]
    line = f"ZooKeeper: {coord}"
    if st.get("coordinator_reason"):
        line += f" ({st['coordinator_reason']})"
    parts.append(Text(line))
    size = st["cluster_size"]
    parts.append(Text(f"cluster size: {size if size is not None else 'not known'}"))
    nodes = Table(title=f"live nodes: {len(st['nodes'])}", title_justify="left")
    nodes.add_column("index", justify="right")
    nodes.add_column("address")
    for n in st["nodes"]:
        nodes.add_row(str(n["index"]), n["address"])
    parts.append(nodes)
    rules = Table(title="usable under each liveness rule", title_justify="left")
    rules.add_column("rule")
    rules.add_column("usable")
    rules.add_column("why not")
    for rule, v in st["liveness"].items():
        rules.add_row(f"{rule} ({_RULES[rule]})", "yes" if v["usable"] else "no", v["reason"] or "")
    parts.append(rules)
    return Group(*parts)


@cli.command()
@click.option("--watch", is_flag=True, help="Redraw on every change until Ctrl-C.")
@common
def status(c: Common, watch: bool) -> None:
    """ZooKeeper's state, the live nodes and whether the cluster is usable."""
    sessions: dict[str, _session.Session] = {}
    try:
        rules: tuple[_session.Liveness, ...] = ("covered", "all")
        for rule in rules:
            s, _, _ = _open_unchecked(c.connector(rule), rule)
            sessions[rule] = s
        st = status_of(sessions)
        if not watch:
            _emit(c, st, lambda: _console().print(_status_view(st)))
            if st["coordinator"] != "connected":
                raise Failed(f"ZooKeeper cannot be used: {st['coordinator_reason']}")
            return
        _watch(c, sessions, st)
    finally:
        for s in sessions.values():
            s.close()


def _watch(c: Common, sessions: dict[str, _session.Session], st: dict[str, Any]) -> None:
    # Woken by the session's cluster events (a node, the coordinator, the
    # coverage); looked at once a second besides, for what no event tells.
    events = sessions["covered"].events()

    def pause() -> None:
        if events.closed:  # the session has ended: nothing will wake the watch
            time.sleep(1.0)
        elif events.get(timeout=1.0) is not None:
            while events.get(timeout=0.0) is not None:  # a burst of changes: drawn once
                pass

    def changed(a: dict[str, Any], b: dict[str, Any]) -> bool:
        def strip(d: dict[str, Any]) -> dict[str, Any]:
            return {k: v for k, v in d.items() if k != "coordinator_events"}

        return strip(a) != strip(b)

    if c.json or not sys.stdout.isatty():
        _emit(c, st, lambda: _console().print(_status_view(st)))
        while True:
            pause()
            now = status_of(sessions)
            if changed(now, st):
                st = now
                _emit(c, st, lambda: _console().print(_status_view(st)))
    from rich.live import Live

    with Live(_status_view(st), console=_console(), auto_refresh=False) as live:
        while True:
            pause()
            now = status_of(sessions)
            if changed(now, st):
                st = now
                live.update(_status_view(st), refresh=True)


# ---- tables, describe, create, drop -----------------------------------------------------


def describe_of(schema: Any) -> dict[str, Any]:
    return {
        "name": schema.name,
        "columns": [{"name": n, "type": t} for n, t, _ in schema.row_type.columns],
        "cubef": str(schema.cubef),
        "weights": list(schema.weights),
        "dimensions": list(schema.indexed_columns()),
        "bucket_size": schema.bucket_size,
        "intree_size": schema.intree_size,
        "page_height": schema.page_height,
        "row_size": schema.row_type.row_size,
        "schema": json.loads(schema.to_json()),
    }


@cli.command()
@common
def tables(c: Common) -> None:
    """The tables' names."""
    with c.session() as s:
        names = [t.name for t in s.tables(timeout=c.timeout)]
    _emit(c, names, lambda: click.echo("\n".join(names)) if names else None)


@cli.command()
@click.argument("table")
@common
def describe(c: Common, table: str) -> None:
    """A table's columns, cubing function, weights, sizes and row size."""
    with c.session() as s:
        d = describe_of(s.schema(table, timeout=c.timeout))

    def text() -> None:
        from rich.table import Table

        con = _console()
        t = Table(title=f"table {d['name']}", title_justify="left")
        t.add_column("column")
        t.add_column("type")
        t.add_column("weight", justify="right")
        for col, w in zip(d["columns"], d["weights"]):
            t.add_row(col["name"], col["type"], f"{w:g}")
        con.print(t)
        con.print(f"cubing function: {d['cubef']}")
        con.print(f"dimensions: {', '.join(d['dimensions']) or 'none'}")
        con.print(f"bucket size {d['bucket_size']}, in-tree size {d['intree_size']}, page height {d['page_height']}")
        con.print(f"row size: {d['row_size']} bytes")

    _emit(c, d, text)


def schema_from_options(table: str, schema_file: str | None, columns: tuple[str, ...], cubef: str | None,
                        weights: str | None) -> Any:
    from .. import Schema

    if schema_file is not None:
        if columns:
            raise UsageError("give a schema file or --column options, not both")
        try:
            schema = Schema.load(schema_file)
        except ValueError as e:
            raise _files.FileProblem(str(e)) from None
        if schema.name != table:
            raise UsageError(f'the schema file {schema_file} is of table "{schema.name}", not "{table}"')
    else:
        if not columns:
            raise UsageError("give the columns: --column NAME:TYPE for each, or a schema file (--schema FILE)")
        schema = Schema(table, [_parse.parse_column(c) for c in columns])
    if cubef is not None:
        schema.cubef = cubef
    if weights is not None:
        schema.weights = _parse.parse_weights(weights, len(schema.row_type.columns))
    return schema


@cli.command()
@click.argument("table")
@click.option("--schema", "schema_file", type=click.Path(dir_okay=False), help="A schema document (JSON).")
@click.option("--column", "columns", multiple=True, metavar="NAME:TYPE", help="A column, in order (repeat).")
@click.option("--cubef", metavar="EXPR", help="The cubing function, an integer expression over the columns.")
@click.option("--weights", metavar="W,W,...", help="One weight a column; columns above 0 are the dimensions.")
@common
def create(c: Common, table: str, schema_file: str | None, columns: tuple[str, ...], cubef: str | None,
           weights: str | None) -> None:
    """Creates a table from a schema file or from --column options."""
    try:
        schema = schema_from_options(table, schema_file, columns, cubef, weights)
    except ValueError as e:
        if isinstance(e, (UsageError, _files.FileProblem)):
            raise
        raise UsageError(str(e)) from None
    with c.session() as s:
        made = s.create_table(schema, timeout=c.timeout)
    if not made:
        raise Failed(f'a table "{table}" exists already')
    _emit(c, {"created": table}, lambda: click.echo(f"created {table}"))


@cli.command()
@click.argument("table")
@click.option("--yes", "-y", is_flag=True, help="Do not ask.")
@common
def drop(c: Common, table: str, yes: bool) -> None:
    """Drops a table (asks first unless --yes)."""
    with c.session() as s:
        s.schema(table, timeout=c.timeout)  # an unknown table fails here, before the question
        if not yes and not _confirm(f"drop table {table} and all its rows?"):
            raise Failed("nothing dropped (give --yes where no one can answer)")
        dropped = s.drop_table(table, timeout=c.timeout)
    if not dropped:
        raise Failed(f'there is no table "{table}"')
    _emit(c, {"dropped": table}, lambda: click.echo(f"dropped {table}"))


# ---- query --------------------------------------------------------------------------


@dataclass
class Selection:
    """The boxes a command sends and the filter applied to what comes back
    (None when the boxes select exactly the rows asked for)."""

    boxes: list[list[tuple[float, float]]]
    condition: Any
    exact: bool


def selection(schema: Any, box_texts: tuple[str, ...], where: str | None) -> Selection:
    dims = list(schema.indexed_columns())
    boxes = [_parse.parse_box(b, dims) for b in box_texts] if box_texts else None
    condition = _parse.parse_where(where, _parse.column_types(schema)) if where else None
    planned = _planner.plan(schema, boxes, where=None if condition is None else _parse.as_filter(condition))
    return Selection(planned.pieces[0], None if planned.exact else condition, planned.exact)


def _box_options(fn: Callable[..., Any]) -> Callable[..., Any]:
    fn = click.option("--where", metavar="EXPR",
                      help='Rows where EXPR holds, e.g. "x >= 0 and x < 10 and y == 3".')(fn)
    fn = click.option("--box", "boxes", multiple=True, metavar="DIM=LO:HI,...",
                      help="A box, one interval per dimension (x=0:10,y=*); repeat for more boxes.")(fn)
    return fn


def export(scan: Any, sel: Selection, types: dict[str, str], columns: list[str] | None, limit: int | None,
           sink: Callable[[Any], bool]) -> int:
    """Feeds ``sink`` the scan's batches, filtered, projected and cut at
    ``limit``; ``sink`` returns False to stop. Returns the rows fed."""
    fed = 0
    for batch in scan:
        if sel.condition is not None:
            batch = batch.filter(_parse.condition_mask(batch, sel.condition, types))
        if columns is not None and batch.schema.names != columns:
            batch = batch.select(columns)
        if limit is not None and fed + batch.num_rows >= limit:
            batch = batch.slice(0, limit - fed)
            fed += batch.num_rows
            sink(batch)
            scan.close()
            break
        fed += batch.num_rows
        if not sink(batch):
            scan.close()
            break
    return fed


def _read_columns(sel: Selection, columns: list[str] | None) -> list[str] | None:
    if columns is None or sel.condition is None:
        return columns
    extra = [c for c in dict.fromkeys(_parse.condition_columns(sel.condition)) if c not in columns]
    return columns + extra


@cli.command()
@click.argument("table")
@_box_options
@click.option("--columns", metavar="A,B,...", help="Only these columns, in this order.")
@click.option("--limit", type=click.IntRange(min=0), help="At most this many rows.")
@click.option("-o", "--output", type=click.Path(dir_okay=False),
              help="Write to FILE (.parquet, .csv, .arrow/.feather, .ndjson) instead of the terminal.")
@click.option("--batch-rows", type=click.IntRange(min=1), default=65536, show_default=True,
              help="Rows per batch read.")
@common
def query(c: Common, table: str, boxes: tuple[str, ...], where: str | None, columns: str | None, limit: int | None,
          output: str | None, batch_rows: int) -> None:
    """Rows of a table: the first ones and the count, or all of them into a file."""
    if output is not None:
        _files.format_of(output, _files.WRITE_FORMATS, "-o")
    with c.session() as s:
        schema = s.schema(table, timeout=c.timeout)
        types = _parse.column_types(schema)
        sel = selection(schema, boxes, where)
        cols = _parse.parse_columns(columns, types)
        read = _read_columns(sel, cols)
        if output is None:
            _show_rows(c, s, table, sel, types, cols, read, limit, batch_rows)
            return
        with c.bar(f"query {table}") as bar:
            scan = s.scan(table, sel.boxes, columns=read, batch_rows=batch_rows, timeout=c.timeout,
                          progress=bar)
            schema_out = scan.schema
            if cols is not None:
                pa = _import("pyarrow", "cli", needed_by="kvex")

                schema_out = pa.schema([schema_out.field(n) for n in cols])
            target = _files.Target(output, schema_out)
            try:
                def write(batch: Any) -> bool:
                    target.write(batch)
                    return True

                rows = export(scan, sel, types, cols, limit, write)
                target.commit()
            except BaseException:
                scan.close()
                target.abort()
                raise
    _emit(c, {"table": table, "output": output, "rows": rows},
          lambda: click.echo(f"wrote {_rows(rows)} to {output}", err=True))


def _show_rows(c: Common, s: Any, table: str, sel: Selection, types: dict[str, str], cols: list[str] | None,
               read: list[str] | None, limit: int | None, batch_rows: int) -> None:
    shown_max = limit if limit is not None else SHOWN_ROWS
    shown: list[dict[str, Any]] = []
    names: list[str] = cols if cols is not None else list(types)

    def keep(batch: Any) -> bool:
        if len(shown) < shown_max:
            shown.extend(_files.json_rows(batch.slice(0, shown_max - len(shown))))
        return True

    scan = s.scan(table, sel.boxes, columns=read, batch_rows=batch_rows, timeout=c.timeout)
    count = export(scan, sel, types, cols, limit, keep)
    limited = limit is not None and count >= limit

    def text() -> None:
        from rich.table import Table

        t = Table()
        for n in names:
            t.add_column(n, justify="right")
        for row in shown:
            t.add_row(*(_cell(row[n]) for n in names))
        con = _console()
        con.print(t)
        more = " (the limit)" if limited else ""
        con.print(f"{_rows(count)}{more}" + (f", the first {len(shown)} shown" if len(shown) < count else ""))

    _emit(c, {"table": table, "count": count, "complete": not limited, "rows": shown}, text)


def _cell(v: Any) -> str:
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, list):
        return "(" + ", ".join(_cell(x) for x in v) + ")"
    return str(v)


# ---- load ---------------------------------------------------------------------------


@cli.command()
@click.argument("table")
@click.argument("files", nargs=-1, required=True, type=click.Path(dir_okay=False))
@click.option("--batch-rows", type=click.IntRange(min=1), default=65536, show_default=True,
              help="Rows per insert.")
@click.option("--resume", is_flag=True, help="Keep a checkpoint, and go on from the one a stopped load left.")
@click.option("--checkpoint", type=click.Path(dir_okay=False),
              help="The checkpoint file (default: FILE.kvex-load beside the first file).")
@click.option("--in-doubt", type=click.Choice(["check", "send", "skip"]), default="check", show_default=True,
              help="A batch a stopped load may have stored in part: read the table back and send only the rows "
                   "it lacks (check), send it whole (send) or count it stored (skip).")
@common
def load(c: Common, table: str, files: tuple[str, ...], batch_rows: int, resume: bool, checkpoint: str | None,
         in_doubt: str) -> None:
    """Loads Parquet, CSV and Arrow files into a table."""
    for f in files:
        _files.format_of(f, _files.READ_FORMATS, "load")
    if checkpoint is not None and not resume:
        raise UsageError("--checkpoint is for --resume")
    path = (checkpoint or f"{files[0]}.kvex-load") if resume else None
    with c.session() as s, c.bar(f"load {table}") as bar:
        out = _load.run(s, table, list(files), batch_rows, _load.Checkpoint(path), in_doubt=in_doubt,
                        timeout=c.timeout, bar=bar)
    data = {"table": table, "rows_stored": out.rows_stored, "rows_total": out.rows_total,
            "already_complete": out.already_complete, "checkpoint": path}

    def text() -> None:
        if out.already_complete:
            click.echo(f"the checkpoint {path} says these files were loaded whole already "
                       f"({_rows(out.rows_total)}); nothing sent", err=True)
        else:
            click.echo(f"stored {_rows(out.rows_stored)} into {table}", err=True)

    _emit(c, data, text)


# ---- delete -------------------------------------------------------------------------


@cli.command()
@click.argument("table")
@_box_options
@click.option("--all", "everything", is_flag=True, help="Every row of the table.")
@click.option("--yes", "-y", is_flag=True, help="Do not ask.")
@common
def delete(c: Common, table: str, boxes: tuple[str, ...], where: str | None, everything: bool, yes: bool) -> None:
    """Deletes the rows in boxes; says how many first, and asks unless --yes."""
    if not boxes and where is None and not everything:
        raise UsageError("give the rows: --box, --where, or --all for every row")
    if everything and (boxes or where is not None):
        raise UsageError("--all takes no --box or --where")
    with c.session() as s:
        schema = s.schema(table, timeout=c.timeout)
        sel = selection(schema, boxes, where)
        if not sel.exact:
            raise UsageError(
                "--where: this expression cannot be sent as boxes exactly (it names a column that is no dimension, "
                "or too many values), and a delete removes whole boxes; narrow it to the dimensions"
            )
        first = schema.row_type.columns[0][0]
        with c.bar(f"count {table}") as bar:
            scan = s.scan(table, sel.boxes, columns=[first], timeout=c.timeout, progress=bar)
            matched = sum(b.num_rows for b in scan)
        if not c.json:
            click.echo(f"{_rows(matched)} of {table} would be removed", err=True)
        if matched == 0:
            _emit(c, {"table": table, "matched": 0, "deleted": 0}, lambda: None)
            return
        if not yes and not _confirm(f"remove {_rows(matched)} from {table}?"):
            raise Failed("nothing removed (give --yes where no one can answer)")
        with c.bar(f"delete {table}") as bar:
            deleted = s.delete(table, sel.boxes, timeout=c.timeout, progress=bar)
    _emit(c, {"table": table, "matched": matched, "deleted": deleted},
          lambda: click.echo(f"removed {_rows(deleted)} from {table}", err=True))


