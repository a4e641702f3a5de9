"""The application on PostgreSQL, on a private cluster that these tests start:
the store, bridge, command and serving tests run again against it, and the
served application rides out a restart of the database and a database that
goes silent."""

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
    """A TCP proxy on loopback to ``port`` that, while ``silent`` is set, forwards
    nothing and keeps its connections open: a frozen host or a dead path."""

    def __init__(self, port: int):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.silent = threading.Event()
        threading.Thread(target=self._accept, args=(port,), daemon=True).start()

    def _accept(self, port: int) -> None:
        while True:
            try:
                client = self.listener.accept()[0]
            except OSError:  # closed
                return
            server = socket.create_connection(("127.0.0.1", port))
            for source, target in ((client, server), (server, client)):
                threading.Thread(target=self._forward, args=(source, target), daemon=True).start()

    def _forward(self, source: socket.socket, target: socket.socket) -> None:
        try:
            while data := source.recv(65536):
                while self.silent.is_set():
                    time.sleep(0.05)
                target.sendall(data)
        except OSError:
            pass
        finally:
            source.close()
            target.close()


def check_served_writes(cluster, tmp_path, fault, clients, threads, proxy=None):
    """Clients write to the served application (through ``proxy`` to its database, when
    given) while ``fault()`` happens: no request past the bound, no acknowledged write
    lost, all good again afterwards.  A client of negative number sends requests that
    need no database."""
    database = dict(fresh_database(tmp_path, cluster.url), **TIMEOUTS)
    if proxy:
        database["MYSITE_DATABASE_URL"] = database["MYSITE_DATABASE_URL"].replace(
            f":{cluster.port}/", f":{proxy.port}/"
        )
    with Server(database, workers=2, threads=threads, log_path=tmp_path / "server.log") as server:
        writes = []  # (name, value, status, started, ended), status 0 for no answer
        stop = threading.Event()

        def client(number):
            for turn in range(1_000_000):
                if stop.is_set():
                    return
                name = value = f"write-{number}-{turn}"
                path, fields = ("/cipher", {"text": name}) if number < 0 else ("/param", {"name": name, "value": value})
                started = time.monotonic()
                try:
                    status = request(server.port, "POST" if number >= 0 else "GET", path, fields)[0]
                except OSError:
                    status = 0
                writes.append((name, value if number >= 0 else None, status, started, time.monotonic()))

        threads = [threading.Thread(target=client, args=(number,)) for number in clients]
        for thread in threads:
            thread.start()
        time.sleep(2)
        fault()
        back = time.monotonic()
        time.sleep(3)
        stop.set()
        for thread in threads:
            thread.join()
        log = server.log_text()

    with postgres.connect(database["MYSITE_DATABASE_URL"]) as connection:
        stored = set(connection.execute("SELECT name, value FROM base_parameter").fetchall())
    acknowledged = {(name, value) for name, value, status, *_ in writes if status == 200 and value}
    figures = {
        "acknowledged": len(acknowledged),
        "failed": sum(status != 200 for _, _, status, *_ in writes),
        "longest_request_s": round(max(ended - started for *_, started, ended in writes), 2),
        "recovered_s_after_fault": round(
            min(ended for *_, status, started, ended in writes if status == 200 and started > back) - back, 2
        ),
    }
    print("figures:", json.dumps(figures))
    assert acknowledged <= stored, "acknowledged writes lost"
    assert figures["longest_request_s"] < LONGEST_REQUEST, figures
    # Served again by the same workers, without a server restart.
    after = [write for write in writes if write[3] > back + 1]
    assert after and all(status == 200 for *_, status, _, _ in after), log[-3000:]


def test_served_writes_survive_a_database_restart(cluster, tmp_path):
    check_served_writes(cluster, tmp_path, cluster.restart, clients=range(8), threads=4)


def test_served_writes_survive_a_silent_database(cluster, tmp_path):
    proxy = Proxy(cluster.port)

    def silence():
        proxy.silent.set()
        time.sleep(LONGEST_REQUEST + 2)  # long enough that every bound is met
        proxy.silent.clear()

    try:
        # No more requests at once than a worker has threads: a request waits for the database, not in a queue.
        check_served_writes(cluster, tmp_path, silence, clients=[-1, 0, 1, 2], threads=4, proxy=proxy)
    finally:
        proxy.listener.close()
