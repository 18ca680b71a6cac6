#!/usr/bin/env python3
"""Arranges and reads a ZooKeeper tree with kazoo, for the C++ tests.

An independent client writes what our client reads, and reads what it
writes, so our client is never checked only against itself.

usage: zk_tree.py HOSTS < operations.json

HOSTS is a kazoo connect string (a chroot allowed). Standard input holds a
JSON list of operations, run in order on one session:
  ["create", path, data]       parents made as needed
  ["set", path, data]          the node is created when missing
  ["delete", path]             recursively; a missing node is fine
  ["get", path]                -> the data
  ["children", path]           -> sorted child names
  ["exists", path]             -> true or false
  ["acl", path]                -> [[scheme, id, perms], ...]
Data is a text (stored as UTF-8), null, or {"hex": "..."} for raw bytes;
read data comes back as a text when it is UTF-8, else as {"hex": ...}.
Prints a JSON list with one result per operation; exits 1 with a message on
standard error when an operation fails.
"""
import json
import logging
import sys

from kazoo.client import KazooClient
from kazoo.exceptions import NoNodeError


def to_bytes(data):
    if data is None:
        return b""
    if isinstance(data, dict):
        return bytes.fromhex(data["hex"])
    return data.encode("utf-8")


def from_bytes(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return {"hex": raw.hex()}


def run(zk, op):
    kind, path = op[0], op[1]
    if kind == "create":
        zk.create(path, to_bytes(op[2]), makepath=True)
        return None
    if kind == "set":
        if zk.exists(path):
            zk.set(path, to_bytes(op[2]))
        else:
            zk.create(path, to_bytes(op[2]), makepath=True)
        return None
    if kind == "delete":
        try:
            zk.delete(path, recursive=True)
        except NoNodeError:
            pass
        return None
    if kind == "get":
        return from_bytes(zk.get(path)[0])
    if kind == "children":
        return sorted(zk.get_children(path))
    if kind == "exists":
        return zk.exists(path) is not None
    if kind == "acl":
        return [[a.id.scheme, a.id.id, a.perms] for a in zk.get_acls(path)[0]]
    raise ValueError("unknown operation " + kind)


def main():
    logging.basicConfig(level=logging.ERROR)
    hosts = sys.argv[1]
    ops = json.load(sys.stdin)
    zk = KazooClient(hosts=hosts, timeout=10.0)
    zk.start(timeout=20)
    try:
        results = [run(zk, op) for op in ops]
    except Exception as e:  # reported to the test, which shows it
        print("%s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1
    finally:
        zk.stop()
        zk.close()
    json.dump(results, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
