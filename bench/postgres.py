"""A private PostgreSQL cluster for the tests and ``python -m bench.load --database
postgres``: ``initdb`` and ``pg_ctl`` in a temporary folder, listening on
127.0.0.1 at a free port with password authentication, stopped on exit.

Run as root, the server runs as the unprivileged ``postgres`` user (which
Debian's package creates), since ``initdb`` refuses to run as root.
"""

import glob
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
from pathlib import Path
from urllib.parse import urlsplit, urlunsplit

from bench import program_environment

PACKAGE = "postgresql"
ROLE = "mysite"


def programs() -> dict[str, str] | None:
    """Paths of ``initdb`` and ``pg_ctl``: on the PATH, else in Debian's
    versioned folders (not on the PATH), the newest first."""
    folders = [None] + sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=_version, reverse=True)
    for folder in folders:
        found = {name: shutil.which(name, path=folder) for name in ("initdb", "pg_ctl")}
        if all(found.values()):
            return found
    return None


def _version(folder: str) -> int:
    number = Path(folder).parent.name
    return int(number) if number.isdigit() else 0


def missing_reason() -> str | None:
    """Why no private cluster can start here, or None."""
    if programs() is None:
        return f"PostgreSQL's server programs (initdb, pg_ctl) are not installed: install Debian's package {PACKAGE}"
    if os.geteuid() == 0 and _system_user() is None:
        return "running as root needs the unprivileged user 'postgres' to run the server"
    return None


def _system_user() -> str | None:
    try:
        import pwd

        return pwd.getpwnam("postgres").pw_name
    except (ImportError, KeyError):
        return None


def database_url(url: str, name: str) -> str:
    """``url`` with the database ``name`` instead of its own."""
    return urlunsplit(urlsplit(url)._replace(path=f"/{name}"))


def connect(url: str):
    """A psycopg connection in autocommit mode (psycopg comes with the ``postgres`` extra)."""
    import psycopg

    return psycopg.connect(url, autocommit=True, connect_timeout=10)


def create_database(url: str, name: str | None = None) -> str:
    """Creates a database (a fresh name by default) on the server of ``url``,
    whose role may create databases, and returns its URL."""
    name = name or f"mysite_{secrets.token_hex(6)}"
    with connect(database_url(url, "postgres")) as connection:
        connection.execute(f'CREATE DATABASE "{name}"')
    return database_url(url, name)


def connections(url: str) -> int:
    """Client connections open now to the database of ``url``, this query's own left out."""
    with connect(url) as connection:
        row = connection.execute(
            "SELECT count(*) FROM pg_stat_activity"
            " WHERE datname = current_database() AND pid <> pg_backend_pid() AND backend_type = 'client backend'"
        ).fetchone()
    return row[0]


class Cluster:
    """The cluster, running inside the ``with`` block; ``url`` names its database ``mysite``."""

    def __enter__(self) -> "Cluster":
        found = programs()
        if found is None or missing_reason():
            raise RuntimeError(missing_reason())
        self.initdb, self.pg_ctl = found["initdb"], found["pg_ctl"]
        self.user = _system_user() if os.geteuid() == 0 else None
        self.folder = Path(tempfile.mkdtemp(prefix="mysite-postgres-"))
        self.data, self.log = self.folder / "cluster" / "data", self.folder / "cluster" / "server.log"
        self.data.parent.mkdir()
        if self.user:
            # The server's user needs its own folder, and a way into the temporary one.
            self.folder.chmod(0o711)
            shutil.chown(self.data.parent, self.user, self.user)
        self.password = secrets.token_urlsafe(24)
        password_file = self.data.parent / "password"
        password_file.write_text(self.password + "\n")
        if self.user:
            shutil.chown(password_file, self.user, self.user)
        with socket.create_server(("127.0.0.1", 0)) as probe:
            self.port = probe.getsockname()[1]
        try:
            self._run(
                self.initdb, "--pgdata", str(self.data), "--username", ROLE, "--pwfile", str(password_file),
                "--auth-local", "scram-sha-256", "--auth-host", "scram-sha-256", "--encoding", "UTF8",
                "--locale", "C", "--no-sync",
            )  # fmt: skip
            password_file.unlink()
            settings = {
                "listen_addresses": "'127.0.0.1'",
                "port": str(self.port),
                "unix_socket_directories": "''",
                "max_connections": "200",
            }
            with open(self.data / "postgresql.conf", "a") as conf:
                conf.writelines(f"{key} = {value}\n" for key, value in settings.items())
            self.start()
            server = f"postgres://{ROLE}:{self.password}@127.0.0.1:{self.port}/postgres"
            self.url = create_database(server, "mysite")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _run(self, *command: str) -> None:
        prefix = ["runuser", "-u", self.user, "--"] if self.user else []
        # The server's own output goes to its log (--log): it would hold these pipes open. A
        # session of its own lets an overrun end the program under runuser too.
        with subprocess.Popen(
            prefix + list(command),
            env=program_environment(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        ) as process:
            try:
                stdout, stderr = process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                raise
        if process.returncode != 0:
            log = self.log.read_text(errors="replace") if self.log.exists() else ""
            raise RuntimeError(f"{Path(command[0]).name} failed: {stdout}{stderr}{log}")

    def _pg_ctl(self, action: str, *options: str) -> None:
        self._run(self.pg_ctl, action, "--pgdata", str(self.data), "--wait", "--silent", *options)

    def start(self) -> None:
        self._pg_ctl("start", "--log", str(self.log))

    def restart(self) -> None:
        """Restarts the server, ending its connections at once."""
        self._pg_ctl("restart", "--log", str(self.log), "--mode", "fast")

    def __exit__(self, *exc_info) -> None:
        if (self.data / "postmaster.pid").exists():
            self._pg_ctl("stop", "--mode", "immediate")
        shutil.rmtree(self.folder, ignore_errors=True)
