"""How to open a session, without the secrets: :class:`Connector`.

A program that opens sessions somewhere else (Dask, Spark or Ray workers, a
command line started by a script) must not carry a ZooKeeper password
there in the clear: a task graph, a pickled closure or a command line is
read by more people than the secret's owner. A connector holds the connect
string, the settings :func:`kvex.connect` takes and only the *names* of
where the credentials are (an environment variable, a file); each process
that calls :meth:`Connector.connect` reads them there, at that moment.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, fields
from typing import Any

from ._session import AsyncSession, Liveness, Session, connect, connect_async


class CredentialsError(ValueError):
    """The credentials a :class:`Connector` names cannot be read."""


@dataclass(frozen=True)
class Connector:
    """The connect string and settings of :func:`kvex.connect`, with the
    ZooKeeper credentials named rather than held.

    ``zk_auth_env`` names an environment variable and ``zk_auth_file`` a
    file (at most one of them); either holds the credentials of
    ``zk_auth_scheme`` ("user:password" for "digest"; a file's trailing
    line end is not part of them). They are read by :meth:`connect`, in the
    process that connects, and never kept by the connector. The TLS
    settings are file names already (the key file is read by the session).

    A connector is immutable, hashable and picklable, and its ``repr``
    shows nothing secret, so it can be handed to workers and used as the
    key of a cache of sessions.
    """

    connect_string: str
    liveness: Liveness = "covered"
    connect_timeout: float | None = 30.0
    response_timeout: float | None = 120.0
    call_timeout: float | None = 300.0
    tls_ca_file: str | None = None
    tls_cert_file: str | None = None
    tls_key_file: str | None = None
    zk_auth_scheme: str = "digest"
    zk_auth_env: str | None = None
    zk_auth_file: str | None = None
    schema_acl: str | None = None
    zk_session_timeout: float | None = 10.0

    def __post_init__(self) -> None:
        if not isinstance(self.connect_string, str):
            raise TypeError(f"connect_string must be a str, not {type(self.connect_string).__name__}")
        if self.zk_auth_env is not None and self.zk_auth_file is not None:
            raise ValueError("give zk_auth_env or zk_auth_file, not both")
        for name in ("tls_ca_file", "tls_cert_file", "tls_key_file", "zk_auth_file"):
            value = getattr(self, name)
            if value is not None:
                # A path-like is kept as its text: the connector stays hashable
                # and means the same file in every process of one machine.
                object.__setattr__(self, name, os.fspath(value))
        if self.zk_auth_env == "":
            raise ValueError("zk_auth_env names no environment variable")
        if not self.zk_auth_scheme:
            raise ValueError("zk_auth_scheme must not be empty")

    @classmethod
    def of(cls, source: Connector | str, **settings: Any) -> Connector:
        """``source`` itself when it is a connector (then no ``settings``),
        or a connector of the connect string ``source`` and ``settings``."""
        if isinstance(source, Connector):
            if settings:
                raise TypeError("settings are given with a connect string, not with a Connector")
            return source
        if isinstance(source, str):
            return cls(source, **settings)
        raise TypeError(f"expected a connect string or a kvex.Connector, not {type(source).__name__}")

    def zk_auth(self) -> tuple[str, bytes] | None:
        """The credentials as :func:`kvex.connect` takes them, read now from
        where the connector names; None when it names none."""
        if self.zk_auth_env is not None:
            if os.supports_bytes_environ:
                value = os.environb.get(os.fsencode(self.zk_auth_env))
            else:
                text = os.environ.get(self.zk_auth_env)
                value = None if text is None else text.encode()
            if value is None:
                raise CredentialsError(
                    f"the environment variable {self.zk_auth_env!r} named for the ZooKeeper credentials is not set"
                )
        elif self.zk_auth_file is not None:
            try:
                with open(self.zk_auth_file, "rb") as f:
                    value = f.read()
            except OSError as e:
                raise CredentialsError(
                    f"the ZooKeeper credentials file {self.zk_auth_file!r} cannot be read: {e.strerror or e}"
                ) from None
            if value.endswith(b"\r\n"):
                value = value[:-2]
            elif value.endswith(b"\n"):
                value = value[:-1]
        else:
            return None
        if not value:
            where = (
                f"the environment variable {self.zk_auth_env!r}"
                if self.zk_auth_env is not None
                else f"the file {self.zk_auth_file!r}"
            )
            raise CredentialsError(f"{where} named for the ZooKeeper credentials is empty")
        return (self.zk_auth_scheme, value)

    def _settings(self) -> dict[str, Any]:
        settings = {f.name: getattr(self, f.name) for f in fields(self)}
        for name in ("connect_string", "zk_auth_scheme", "zk_auth_env", "zk_auth_file"):
            del settings[name]
        settings["zk_auth"] = self.zk_auth()
        return settings

    def connect(self) -> Session:
        """:func:`kvex.connect` with these settings and the credentials read now."""
        return connect(self.connect_string, **self._settings())

    async def connect_async(self) -> AsyncSession:
        """:func:`kvex.connect_async` with these settings and the credentials read now."""
        return await connect_async(self.connect_string, **self._settings())
