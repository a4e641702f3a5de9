"""The application on PostgreSQL, on a private cluster that these tests start:
the store, bridge, command and serving tests run again against it, the served
application rides out a restart of the database and a silent one, long waits
on an answering server complete, and a silent server's are given up."""

import contextlib
import json
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from bench import postgres
from bench.load import Server, fresh_database, request

REPO = Path(__file__).resolve().parent.parent
AGAIN = [
    "tests/test_store.py",
    "tests/test_bridge.py",
    "tests/test_serving.py",
    "tests/test_servers.py",
    "tests/test_command.py::test_param_needs_a_migrated_database",
    "tests/test_command.py::test_param_names_the_database_failure",
]
# Short bounded waits (seconds), so that a request that overruns them shows quickly.
TIMEOUTS = {"MYSITE_DB_CONNECT_TIMEOUT": "2", "MYSITE_DB_STATEMENT_TIMEOUT": "3"}
LONGEST_REQUEST = 2 + 3 + 3  # both timeouts, and time to answer


@pytest.fixture(scope="module")
def cluster():
    if reason := postgres.missing_reason():
        pytest.skip(reason)
    with postgres.Cluster() as cluster:
        yield cluster


def test_the_store_bridge_command_and_serving_tests_pass_on_postgresql(cluster):
    env = dict(os.environ, MYSITE_DATABASE_URL=cluster.url)
    command = [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", *AGAIN]
    done = subprocess.run(command, cwd=REPO, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]
    # Nothing skipped, but the memory test on the sanitizer build, as on SQLite.
    skipped = [line for line in done.stdout.splitlines() if line.startswith("SKIPPED")]
    assert all("sanitizer's quarantine" in line for line in skipped), skipped


WRITE = """
import time
import django
django.setup()
from mysite.base.models import SetParamValue

started = time.monotonic()
try:
    SetParamValue("name", "value")
    print("written", end="")
except Exception as error:
    print(type(error).__name__, end="")
print(f" {time.monotonic() - started:.1f}")
"""


@pytest.mark.parametrize("stuck", ["table locked", "server silent"])
def test_a_stuck_database_fails_the_call_within_its_timeout(cluster, tmp_path, stuck):
    database = fresh_database(tmp_path, cluster.url)
    env = dict(os.environ, **database, MYSITE_DB_CONNECT_TIMEOUT="1", MYSITE_DB_STATEMENT_TIMEOUT="1")
    subprocess.run([sys.executable, "manage.py", "migrate", "--verbosity", "0"], cwd=REPO, env=env, check=True)
    with postgres.connect(database["MYSITE_DATABASE_URL"]) as holder, socket.create_server(("127.0.0.1", 0)) as silent:
        if stuck == "table locked":
            holder.execute("BEGIN")
            holder.execute("LOCK TABLE base_parameter IN ACCESS EXCLUSIVE MODE")
        else:  # accepts connections, never answers
            env["MYSITE_DATABASE_URL"] = f"postgres://nobody:none@127.0.0.1:{silent.getsockname()[1]}/none"
        done = subprocess.run([sys.executable, "-c", WRITE], cwd=REPO, env=env, capture_output=True, text=True)
    outcome, seconds = done.stdout.split()
    assert outcome == "OperationalError", done.stderr
    assert float(seconds) < 1 + 3


class Proxy:
    """To ``port`` on loopback; while ``silent`` is set (or once a client has sent each of ``trigger``
    in turn) it forwards nothing, its connections kept open."""

    def __init__(self, port: int, trigger: tuple[bytes, ...] = ()):
        self.listener, self.silent = socket.create_server(("127.0.0.1", 0)), threading.Event()
        threading.Thread(target=self._accept, args=(port, trigger), daemon=True).start()

    def url(self, url: str, port: int) -> str:
        return url.replace(f":{port}/", f":{self.listener.getsockname()[1]}/")

    def _accept(self, port: int, trigger: tuple[bytes, ...]) -> None:
        while True:
            client, server = self.listener.accept()[0], socket.create_connection(("127.0.0.1", port))
            for source, target, awaited in ((client, server, list(trigger)), (server, client, [])):
                threading.Thread(target=self._forward, args=(source, target, awaited), daemon=True).start()

    def _forward(self, source: socket.socket, target: socket.socket, awaited: list[bytes]) -> None:
        with source, target, contextlib.suppress(OSError):
            while data := source.recv(65536):
                while self.silent.is_set():
                    time.sleep(0.05)
                target.sendall(data)
                if awaited and awaited[0] in data:
                    awaited.pop(0)
                    if not awaited:
                        self.silent.set()
            target.shutdown(socket.SHUT_WR)  # the end passes on, though the other way may still wait in recv()


@pytest.mark.parametrize("fault", ["restart", "silence"])
def test_served_writes_survive_a_database_restart(cluster, tmp_path, fault):
    database = dict(fresh_database(tmp_path, cluster.url), **TIMEOUTS)
    if fault == "silence":
        proxy = Proxy(cluster.port)
        database["MYSITE_DATABASE_URL"] = proxy.url(database["MYSITE_DATABASE_URL"], cluster.port)
    with Server(database, workers=2, threads=4, log_path=tmp_path / "server.log") as server:
        writes = []  # (name, value, status, started, ended), status 0 for no answer
        stop = threading.Event()

        def client(number):
            for turn in range(1_000_000):
                if stop.is_set():
                    return
                name = value = f"restart-{number}-{turn}"
                started = time.monotonic()
                try:
                    status = request(server.port, "POST", "/param", {"name": name, "value": value})[0]
                except OSError:
                    status = 0
                writes.append((name, value, status, started, time.monotonic()))

        clients = [threading.Thread(target=client, args=(number,)) for number in range(8 if fault == "restart" else 3)]
        for thread in clients:
            thread.start()
        time.sleep(2)
        restarting = time.monotonic()
        if fault == "restart":
            cluster.restart()
        else:
            proxy.silent.set()
            time.sleep(LONGEST_REQUEST + 2)  # every bound passes
            proxy.silent.clear()
        back = time.monotonic()
        time.sleep(3)
        stop.set()
        for thread in clients:
            thread.join()
        log = server.log_text()

    with postgres.connect(database["MYSITE_DATABASE_URL"]) as connection:
        stored = set(connection.execute("SELECT name, value FROM base_parameter").fetchall())
    acknowledged = [(name, value) for name, value, status, *_ in writes if status == 200]
    failed = [write for write in writes if write[2] != 200]
    after = [write for write in writes if write[3] > back + 1]
    figures = {
        "acknowledged": len(acknowledged),
        "failed": len(failed),
        "longest_request_s": round(max(ended - started for *_, started, ended in writes), 2),
        "restart_s": round(back - restarting, 2),
        "recovered_s_after_restart": round(
            min(ended for *_, status, started, ended in writes if status == 200 and started > back) - back, 2
        ),
    }
    print("restart figures:", json.dumps(figures))
    assert set(acknowledged) <= stored, "acknowledged writes lost"
    assert figures["longest_request_s"] < LONGEST_REQUEST, figures
    # Served again by the same workers, without a server restart.
    assert after and all(status == 200 for *_, status, _, _ in after), log[-3000:]


# Waits bounded at the statement timeout + 2 s; connecting at libpq's least, 2 s.
SHORT = {"MYSITE_DB_CONNECT_TIMEOUT": "1", "MYSITE_DB_STATEMENT_TIMEOUT": "1", "MYSITE_DB_POOL_SIZE": "8"}
BOUND = 1 + 2
POOL = pytest.mark.parametrize("pool", [False, True], ids=["connections", "pool"])
WAITS = """
import json, sys, threading, time, django
django.setup()
from django.db import connection

def run(statements):  # in a thread of its own, so on a connection of its own
    started = time.monotonic()
    try:
        for statement in statements.split(";"):
            if statement == "executemany":
                connection.cursor().executemany("SELECT pg_sleep(0.002), %s", [(n,) for n in range(2000)])
            elif statement == "notifies":
                next(connection.connection.notifies())
            else:
                connection.cursor().execute(statement)
        outcome = time.monotonic() - started
    except Exception as error:
        outcome = f"{time.monotonic() - started:.1f} s: {error}"
    sys.stdout.write(json.dumps([statements, outcome]) + "\\n")

threads = [threading.Thread(target=run, args=(statements,)) for statements in sys.argv[1:]]
for thread in threads:
    thread.start()
for thread in threads:  # the pool starts threads of its own, which an interpreter that is ending refuses
    thread.join()
"""


def waits(url: str, pool: bool, *statements: str) -> dict[str, float | str]:
    """What each of ``statements`` gave (seconds, or an error), run at once."""
    env = dict(os.environ, **SHORT, MYSITE_DATABASE_URL=url + ("?pool=true" if pool else ""))
    done = subprocess.run([sys.executable, "-c", WAITS, *statements], cwd=REPO, env=env, capture_output=True)
    return dict(json.loads(line) for line in done.stdout.splitlines())


LONG_WAITS = [  # at once, each past the bound
    "executemany",  # 2,000 statements of 2 ms
    "LISTEN news;notifies",  # NOTIFY from the next one
    "SET statement_timeout = 0;SELECT pg_sleep(4);NOTIFY news",
    "BEGIN;SET LOCAL statement_timeout = 0;SELECT pg_sleep(4);COMMIT",  # as a migration that rebuilds a table
    ";".join(["SELECT pg_sleep(0.05)"] * 80),  # another thread's quick statements meanwhile
]


@POOL
def test_long_waits_on_an_answering_server_complete_and_fail_no_other(cluster, pool):
    outcomes = waits(postgres.create_database(cluster.url), pool, *LONG_WAITS)
    assert all(isinstance(outcomes.get(wait), float) and outcomes[wait] > BOUND for wait in LONG_WAITS), outcomes


@POOL
def test_a_silent_server_is_left_within_the_bound_and_ends_the_statement_itself(cluster, pool):
    url, proxy = postgres.create_database(cluster.url), Proxy(cluster.port, trigger=(b"pg_sleep",))
    statements = "SET statement_timeout = 0;SELECT pg_sleep(60)"  # no timeout of the server's to end it
    outcome = waits(proxy.url(url, cluster.port), pool, statements)[statements]
    assert float(outcome.split()[0]) < BOUND + 2 + 2 and f"within {BOUND} s, nor a new connection" in outcome, outcome
    proxy.silent.clear()
    time.sleep(3)  # for the connection's end to reach the server, which checks each second
    with postgres.connect(url) as watcher:
        assert not watcher.execute("SELECT query FROM pg_stat_activity WHERE query ~ '^SELECT pg_sleep'").fetchall()


def test_a_silence_after_the_commit_reached_the_server_leaves_the_outcome_unknown(cluster):
    url, proxy = postgres.create_database(cluster.url), Proxy(cluster.port, trigger=(b"base_parameter", b"COMMIT"))
    env = dict(os.environ, **SHORT, MYSITE_DATABASE_URL=url)
    subprocess.run([sys.executable, "manage.py", "migrate", "--verbosity", "0"], cwd=REPO, env=env, check=True)
    env["MYSITE_DATABASE_URL"] = proxy.url(url, cluster.port)  # silent once the parameter's COMMIT has passed
    command = [sys.executable, "manage.py", "vorlik", "param", "set", "name", "value"]
    assert subprocess.run(command, cwd=REPO, env=env, capture_output=True, text=True).stderr.splitlines() == [
        "CommandError: the database did not answer after the change was sent: it may or may not have been stored"
        f" (COMMIT was sent; the database server did not answer within {BOUND} s, nor a new connection within 1 s)"
    ]
    with postgres.connect(url) as connection:
        assert connection.execute("SELECT value FROM base_parameter WHERE name = 'name'").fetchall() == [("value",)]


def test_an_older_psycopg_is_refused_at_start_up():
    older = "import psycopg, django; psycopg.__version__ = '3.3.5'; django.setup()"
    env = dict(os.environ, MYSITE_DATABASE_URL="postgres://nobody@127.0.0.1:1/none")
    done = subprocess.run([sys.executable, "-c", older], cwd=REPO, env=env, capture_output=True, text=True)
    assert done.stderr.splitlines()[-1].endswith("mysite.postgresql needs psycopg 3.3.6 or later, not 3.3.5:"
                                                 ' install the project with its "postgres" extra')  # fmt: skip
