"""The server registry: servers sharing one database record themselves and tell
each other apart, from ``check --deploy``, ``vorlik identity`` and serving."""

import json
import os
import re
import subprocess
import sys
import time

import pytest

from bench.load import ROOT, Server

CHECK = ("check", "--deploy", "--tag", "vorlik")
# The key's cipher text is all that tells builds apart, so a build of another
# default key is this one with that key in place of its default.
OTHER_BUILD = """
import sys, django
django.setup()
from django.core.management import execute_from_command_line
from mysite.core import vorlik
built_in = vorlik.aes_encrypt
vorlik.aes_encrypt = lambda content, key=None, mode=None: built_in(content, key or sys.argv[1], mode)
execute_from_command_line(["manage.py", *sys.argv[2:]])
"""
REQUEST = """
import threading, wsgiref.util
from mysite.wsgi import application
environ = {}
wsgiref.util.setup_testing_defaults(environ)
application(environ, lambda status, headers: print(status))
for thread in threading.enumerate():
    if thread.name == "server-registry":
        thread.join()
"""


@pytest.fixture
def server(database):
    """Run manage.py as the server ``name`` (of a build whose default key is ``key``) on one shared database."""
    env = dict(os.environ, **database, MYSITE_FORCED_MAC="1", MYSITE_ALLOWED_HOSTS="127.0.0.1",
               MYSITE_SECRET_KEY="a test key of the served application")
    subprocess.run([sys.executable, "manage.py", "migrate", "-v0"], cwd=ROOT, env=env, check=True)

    def run(name, *args, key=None, **more):
        command = ["-c", OTHER_BUILD, key] if key else ["manage.py"]
        done = subprocess.run([sys.executable, *command, *args], cwd=ROOT, capture_output=True, text=True,
                              env=dict(env, MYSITE_SERVER_NAME=name, **more))
        assert "Traceback" not in done.stderr, done.stderr
        return done.stdout + done.stderr

    run.env = env
    return run


def findings(output: str) -> dict[str, str]:
    return dict(re.findall(r"\(vorlik\.(E004|W004)\) ([^\n]*)", output))


@pytest.mark.parametrize("other_key, expected", [(None, {"W004"}), ("another key 16ch", {"E004", "W004"})])
def test_two_servers_name_each_other(server, other_key, expected):
    assert findings(server("alpha", *CHECK)) == {}
    beta = findings(server("beta", *CHECK, key=other_key))
    alpha = findings(server("alpha", *CHECK))
    assert set(alpha) == set(beta) == expected
    assert all("beta" in line for line in alpha.values()) and all("alpha" in line for line in beta.values())

    listed = json.loads(server("alpha", "vorlik", "servers", "--json"))
    assert [(row["name"], row["key_differs"], row["shares_identity_with"]) for row in listed] == [
        ("alpha", "E004" in expected, ["beta"]), ("beta", "E004" in expected, ["alpha"])]
    registry = json.loads(server("alpha", "vorlik", "identity", "--json"))["registry"]
    assert registry["recorded"] and {finding["id"] for finding in registry["findings"]} == {
        f"vorlik.{id}" for id in expected}


def test_a_stale_server_counts_for_nothing(server):
    server("alpha", *CHECK, key="another key 16ch")
    assert findings(server("beta", *CHECK, MYSITE_SERVER_STALE_DAYS="0")) == {}
    listed = json.loads(server("beta", "vorlik", "servers", "--json", MYSITE_SERVER_STALE_DAYS="0"))
    assert [(row["name"], row["stale"]) for row in listed] == [("alpha", True), ("beta", True)]  # both seen before now


def test_a_served_process_records_itself_on_its_first_request(server, database, tmp_path, monkeypatch):
    if sys.platform == "win32":
        pytest.skip("gunicorn runs on POSIX systems only")
    for name, value in dict(server.env, MYSITE_SERVER_NAME="served").items():
        monkeypatch.setenv(name, value)
    with Server(database, workers=1, threads=2, log_path=tmp_path / "server.log"):  # it sends one request
        deadline = time.monotonic() + 30
        while "served" not in server("alpha", "vorlik", "servers") and time.monotonic() < deadline:
            time.sleep(0.2)
    assert json.loads(server("alpha", "vorlik", "servers", "--json"))[0]["name"] == "served"


def test_with_the_database_down_the_request_is_served_and_registering_logged(server):
    env = dict(server.env, MYSITE_DATABASE_URL="postgres://nobody:none@127.0.0.1:1/none")
    done = subprocess.run([sys.executable, "-c", REQUEST], cwd=ROOT, env=env, capture_output=True, text=True)
    assert done.stdout == "404 Not Found\n", done.stderr
    assert "This server" in done.stderr and "tried again in 60 s: the database is not available" in done.stderr
