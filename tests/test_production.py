"""Production settings from the environment: Django's deployment checks, and the
security headers and redirects of served responses, each in a fresh process."""

import http.client
import json
import os
import secrets
import socket
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
HTTPS_ONLY = {"security.W004", "security.W008", "security.W012", "security.W016"}


def environment(**variables):
    env = {name: value for name, value in os.environ.items() if not name.startswith("MYSITE_")}
    env.update(variables, MYSITE_FORCED_MAC="1")
    return env


def run(args, **variables):
    return subprocess.run(
        [sys.executable, *args], cwd=REPO, env=environment(**variables), capture_output=True, text=True
    )


@pytest.mark.parametrize("https, warnings", [("1", set()), ("", HTTPS_ONLY)], ids=["https", "plain"])
def test_deploy_check_has_no_security_warning_with_the_production_variables(https, warnings):
    done = run(
        ["manage.py", "check", "--deploy"],
        MYSITE_SECRET_KEY=secrets.token_urlsafe(64),
        MYSITE_ALLOWED_HOSTS="example.org",
        MYSITE_HTTPS=https,
    )
    assert done.returncode == 0, done.stderr
    found = {word.strip(":()") for word in (done.stdout + done.stderr).split() if word.startswith("(security.")}
    assert found == warnings, done.stdout + done.stderr


ASK = """
import http.client
import json
import django
django.setup()
from django.test import Client

answers = {}
for kind, extra in [("plain", {}), ("secure", {"secure": True}), ("forwarded", {"HTTP_X_FORWARDED_PROTO": "https"})]:
    response = Client().get("/missing", **extra)
    names = ["Location", "Strict-Transport-Security", "X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy"]
    answers[kind] = [response.status_code] + [response.headers.get(name) for name in names]
print(json.dumps(answers))
"""
SAFE = ["nosniff", "DENY", "same-origin"]
HSTS = "max-age=31536000; includeSubDomains; preload"
REDIRECT = [301, "https://testserver/missing", None, "nosniff", None, "same-origin"]


@pytest.mark.parametrize(
    "variables, plain, secure, forwarded",
    [
        ({}, [404, None, None, *SAFE], [404, None, None, *SAFE], [404, None, None, *SAFE]),
        ({"MYSITE_HTTPS": "1"}, REDIRECT, [404, None, HSTS, *SAFE], REDIRECT),
        (
            {"MYSITE_HTTPS": "1", "MYSITE_TRUST_X_FORWARDED_PROTO": "1", "MYSITE_HSTS_SECONDS": "600"},
            REDIRECT,
            [404, None, "max-age=600; includeSubDomains; preload", *SAFE],
            [404, None, "max-age=600; includeSubDomains; preload", *SAFE],
        ),
    ],
    ids=["default", "https", "behind a proxy"],
)
def test_responses_carry_the_security_headers(variables, plain, secure, forwarded):
    done = run(["-c", ASK], MYSITE_ALLOWED_HOSTS="testserver", **variables)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"plain": plain, "secure": secure, "forwarded": forwarded}


@pytest.mark.parametrize("entry", ["mysite.wsgi", "mysite.asgi"])
@pytest.mark.parametrize(
    "variables, refused",
    [({}, True), ({"MYSITE_SECRET_KEY": "insecure-development-key-change-me"}, True), ({"MYSITE_DEBUG": "1"}, False)]
    + [({"MYSITE_SECRET_KEY": secrets.token_urlsafe(64)}, False)],
)
def test_served_entries_refuse_the_published_secret_key(entry, variables, refused):
    done = run(["-c", f"import {entry}"], **variables)
    refusal = "ImproperlyConfigured: MYSITE_SECRET_KEY is not set: a served site needs a secret key of its own"
    assert (refusal in done.stderr) == refused == (done.returncode != 0), done.stderr


POOLED = {"MYSITE_DATABASE_URL": "postgres://mysite:password@127.0.0.1:1/mysite?pool=true"}
NO_ZONE = "MYSITE_TIME_ZONE names no time zone: '{}' (a name of the tz database, such as Europe/Berlin)"
REFUSED = {  # the variables, and the line that refuses them
    "forgotten before stale": ({"MYSITE_SERVER_STALE_DAYS": "30", "MYSITE_SERVER_FORGET_DAYS": "30"},
                               "MYSITE_SERVER_FORGET_DAYS (30) must be longer than MYSITE_SERVER_STALE_DAYS (30): a "
                               "server is forgotten only after it no longer counts"),
    "unknown time zone": ({"MYSITE_TIME_ZONE": "Europe/Nowhere"}, NO_ZONE.format("Europe/Nowhere")),
    "a path for a time zone": ({"MYSITE_TIME_ZONE": "/etc/passwd"}, NO_ZONE.format("/etc/passwd")),
    "no connect timeout": ({**POOLED, "MYSITE_DB_CONNECT_TIMEOUT": "0"},
                           "MYSITE_DB_CONNECT_TIMEOUT must be 1 or more, not 0"),
    "kept connections with the pool": ({**POOLED, "MYSITE_DB_CONN_MAX_AGE": "60"},
                                       "MYSITE_DB_CONN_MAX_AGE must be 0 with the pool (?pool=true), not 60"),
    "an empty pool": ({**POOLED, "MYSITE_DB_POOL_SIZE": "0"}, "MYSITE_DB_POOL_SIZE must be 1 or more, not 0"),
}


@pytest.mark.parametrize("command", [["manage.py", "check"], ["-m", "gunicorn", "mysite.wsgi", "--no-control-socket"]])
@pytest.mark.parametrize("variables, refusal", REFUSED.values(), ids=REFUSED)
def test_a_refused_setting_stops_at_start_up_in_one_line(command, variables, refusal):
    if "gunicorn" in command and sys.platform == "win32":
        pytest.skip("gunicorn runs on POSIX systems only")
    done = run(command, **variables)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == refusal and "Traceback" not in done.stderr, done.stderr


@pytest.mark.parametrize("zone, name", [("", "UTC"), ("Asia/Kolkata", "IST")])
def test_the_times_shown_are_in_the_zone_set(zone, name):
    shown = "import django; django.setup(); from django.utils import timezone; print(timezone.localtime().tzname())"
    done = run(["-c", shown], MYSITE_TIME_ZONE=zone)
    assert done.stdout.strip() == name, done.stderr


@pytest.mark.skipif(sys.platform == "win32", reason="gunicorn runs on POSIX systems only")
@pytest.mark.parametrize(
    "trusted, header, status",
    [("", "X-Forwarded-Proto: https", 301), ("1", "X-Forwarded-Proto: https", 404), ("1", "X-Forwarded-Ssl: on", 301)],
)
def test_gunicorn_on_loopback_believes_only_the_trusted_proxy_header(trusted, header, status):
    sock = socket.create_server(("127.0.0.1", 0))  # the README's serving command, on a socket handed over
    command = [sys.executable, "-m", "gunicorn", "mysite.wsgi", "-b", f"fd://{sock.fileno()}", "--no-control-socket"]
    command += ["-e", f"MYSITE_TRUST_X_FORWARDED_PROTO={trusted}"]  # gunicorn's own way to set a variable
    env = environment(MYSITE_HTTPS="1", MYSITE_ALLOWED_HOSTS="127.0.0.1", MYSITE_SECRET_KEY=secrets.token_urlsafe(64))
    with sock, subprocess.Popen(command, cwd=REPO, env=env, pass_fds=[sock.fileno()]) as server:
        try:
            connection = http.client.HTTPConnection(*sock.getsockname(), timeout=60)
            connection.request("GET", "/missing", headers=dict([header.split(": ")]))
            assert connection.getresponse().status == status
        finally:
            server.terminate()


OPEN_DATABASE = """
import os, sys, django
os.umask(int(sys.argv[1], 8))
django.setup()
from django.db import connection
connection.cursor().execute("CREATE TABLE t (x)")  # a write: -wal and -shm exist while the connection is open
print(*(oct(os.stat(os.environ["MYSITE_DB_PATH"] + suffix).st_mode & 0o777) for suffix in ("", "-wal", "-shm")))
django.core.management.call_command("check", "--deploy", "--tag", "security")
"""


@pytest.mark.skipif(os.name != "posix", reason="POSIX file modes")
@pytest.mark.parametrize("umask, existing, mode", [("022", 0, "0o600"), ("277", 0, "0o600"), ("0", 0o644, "0o644")])
def test_the_sqlite_files_are_for_their_owner_only_or_the_check_warns(tmp_path, umask, existing, mode):
    if existing:
        (tmp_path / "db").touch()
        (tmp_path / "db").chmod(existing)
    done = run(["-c", OPEN_DATABASE, umask], MYSITE_DB_PATH=str(tmp_path / "db"))
    assert done.stdout.split() == [mode] * 3, done.stderr
    assert ("(mysite.W001) Other users of this machine may open the SQLite database" in done.stderr) == bool(existing)
