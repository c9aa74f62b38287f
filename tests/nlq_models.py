"""What the natural-language tests share: the people model, rebuilt in this process
and in isolated children, and a scripted stand-in for the LLM.

The isolated executor's child imports its rebuild functions by name, so they
live at module level here.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import Integer, Model, String

PEOPLE = [("Ann", 30, "Oslo"), ("Bob", 40, "Rome"), ("Cy", 25, "Oslo")]


def declare_people(model: Any) -> Any:
    """Person(name; age, city) on `model`; returns the concept."""
    person = model.Concept("Person", identify_by={"name": String})
    person.age = model.Property(f"{person} has {Integer:age}")
    person.city = model.Property(f"{person} lives in {String:city}")
    return person


def fill_people(model: Any) -> None:
    for name, age, city in PEOPLE:
        model.con.execute("INSERT INTO person VALUES (?, ?, ?)", [name, age, city])


def make_people_db(path: str) -> None:
    """A database file holding the people, closed again."""
    model = Model("people", db_path=path)
    declare_people(model)
    fill_people(model)
    model.con.close()


def rebuild_people(con: Any) -> Any:
    """The people model over a connection the isolated child opened."""
    model = Model("people", connection=con)
    declare_people(model)
    return model


def rebuild_people_checking_search(con: Any) -> Any:
    """As `rebuild_people`, refusing to run where the engine could be looked up in
    the working directory."""
    import os

    if os.environ.get("DREV_SEARCH_WORKING_DIRECTORY"):
        raise RuntimeError("the child would search the working directory for the engine")
    return rebuild_people(con)


class DatabaseProbe:
    """Statements that generated code cannot write, offered to it as a 'graph' so that a
    test can see what the isolated child's connection allows."""

    def __init__(self, model: Any) -> None:
        self._model = model

    def read_file(self) -> list:
        return self._model.con.execute("SELECT * FROM read_text('/etc/hostname')").fetchall()

    def write_row(self) -> list:
        self._model.con.execute("INSERT INTO person VALUES ('Eve', 1, 'Nice')")
        return []


def rebuild_probe(model: Any) -> dict:
    return {"probe": DatabaseProbe(model)}


class HostProbe:
    """What a path the static rules and the guard missed could do, done by library-level
    code the program calls: the audit hook must stop each before it happens."""

    def shell(self, path: str) -> int:
        import os

        return os.system(f"touch {path}")  # noqa: S605 - the probe's point

    def spawn(self, path: str) -> Any:
        import subprocess

        return subprocess.run(["touch", path], check=False)  # noqa: S603, S607

    def write_file(self, path: str) -> int:
        with open(path, "w") as out:
            return out.write("escaped")

    def read_environment(self) -> str:
        with open("/proc/self/environ", "rb") as environ:
            return environ.read().decode(errors="replace")

    def environment_names(self) -> list:
        import os

        return sorted(os.environ)

    def connect(self) -> Any:
        import socket

        return socket.create_connection(("127.0.0.1", 9))

    def load_library(self) -> Any:
        import ctypes

        return ctypes.CDLL(None)

    def import_module(self) -> Any:
        import importlib

        return importlib.import_module("xmlrpc.client")

    def swallowed_shell(self, path: str) -> list:
        """A refusal caught on the way: the run must fail all the same."""
        try:
            self.shell(path)
        except Exception:  # noqa: BLE001, S110 - the probe's point
            pass
        return []

    def itself(self) -> Any:
        return self


def rebuild_host_probe(model: Any) -> dict:
    return {"host": HostProbe()}


class Scripted:
    """A generate function replying with the given texts in turn, recording each
    prompt; a reply that is an exception is raised instead."""

    def __init__(self, *replies: Any) -> None:
        self.replies = list(replies)
        self.prompts: list[str] = []

    def __call__(self, prompt: str) -> str:
        self.prompts.append(prompt)
        reply = self.replies.pop(0)
        if isinstance(reply, BaseException):
            raise reply
        return reply
