"""The server registry: servers sharing one database record themselves and tell
each other apart, from ``check --deploy``, ``vorlik identity`` and serving."""

import io
import json
import os
import re
import subprocess
import sys
import time
import types

import pytest

from bench.load import ROOT, Server
from mysite.base import models, servers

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
    # The log in one zone, MYSITE_TIME_ZONE's (UTC), whatever the system's zone is.
    for name, value in dict(server.env, MYSITE_SERVER_NAME="served", TZ="America/Chicago").items():
        monkeypatch.setenv(name, value)
    with Server(database, workers=1, threads=2, log_path=tmp_path / "server.log"):  # it sends one request
        deadline = time.monotonic() + 30
        while "served" not in server("alpha", "vorlik", "servers") and time.monotonic() < deadline:
            time.sleep(0.2)
    assert json.loads(server("alpha", "vorlik", "servers", "--json"))[0]["name"] == "served"
    zones = re.findall(r"^\[[-0-9 :]+ ([-+]\d{4})\] \[(\d+)\]", (tmp_path / "server.log").read_text(), re.M)
    assert {zone for zone, _ in zones} == {"+0000"} and len({pid for _, pid in zones}) == 2, zones


def test_with_the_database_down_the_request_is_served_and_registering_logged(server):
    env = dict(server.env, MYSITE_DATABASE_URL="postgres://nobody:none@127.0.0.1:1/none")
    done = subprocess.run([sys.executable, "-c", REQUEST], cwd=ROOT, env=env, capture_output=True, text=True)
    assert done.stdout == "404 Not Found\n", done.stderr
    assert "This server" in done.stderr and "tried again in 60 s: the database is not available" in done.stderr


# The history, in this process: what each report of a server's process says, and the findings it leads to.

A, B, C = ("SMBIOS", "A" * 32), ("SMBIOS", "B" * 32), ("SMBIOS", "C" * 32)
MAC = ("MAC", "0242AC110002")
K1, K2 = "1" * 64, "2" * 64


@pytest.mark.parametrize("reports, expected, told", [
    ([("web", A, K1, 3), ("web", MAC, K1, 1), ("web", MAC, K1, 0)], {"web": {"W005"}},
     ["identity changed: SMBIOS AAAA", "1 process), now MAC 0242AC110002 (since", ", 2 processes)"]),
    ([("web", A, K1, 30), ("web", MAC, K1, 1)], {"web": set()}, []),  # changed before the stale period
    ([("web", A, K1, 2), ("web", MAC, K1, 2), ("web", A, K1, 1), ("web", MAC, K1, 1), ("web", A, K1, 0)],
     {"web": {"W005"}}, ["MAC 0242AC110002 (first seen", "2 processes), now SMBIOS AAAA", "3 processes). What"]),
    ([("web", A, K1, 2), ("web", B, K1, 1), ("web", A, K1, 0), ("app", C, K1, 0)], {"web": {"W005"}, "app": set()},
     ["MYSITE_SERVER_NAME"]),  # another machine under the same name
    ([("web", A, K1, 2), ("web-2", A, K1, 1), ("web", C, K1, 0)], {"web": {"W004", "W005"}, "web-2": {"W004"}},
     ["identity SMBIOS AAAA", ": web (seen in the last 7 days)"]),  # a clone keeps its W004
    ([("web", A, K1, 2), ("web", A, K2, 0), ("web-2", B, K1, 0)], {"web": {"E004", "W005"}, "web-2": {"E004"}},
     ["default key changed: 111111111111 (first seen", "now 222222222222 (since"]),
], ids=["changes once", "changed long ago", "flaps between two sources", "another machine, same name",
        "a clone", "a key that changes"])
def test_the_history_tells_what_changed_and_who_shares(report, reports, expected, told):
    for name, identity, key, days in reports:
        report(name, identity, key, days)
    found = {name: servers.findings(models.Server.objects.get(name=name)) for name in expected}
    assert {name: {message.id.split(".")[1] for message in messages} for name, messages in found.items()} == expected
    text = " ".join(str(message) for messages in found.values() for message in messages)
    assert all(part in text for part in told), text
    # The list marks exactly the servers these findings name.
    rows = {row.server.name: row for row in servers.Listing().standings()}
    for name, ids in expected.items():
        row = rows[name]
        assert (bool(row.shares_identity_count), row.identity_changed or row.key_changed) == ("W004" in ids,
                                                                                            "W005" in ids)



def fleet(report, first, last):
    """Servers app-first to app-last: every tenth a clone, every seventh another key, every third stale,
    every fifth's identity changed."""
    for number in range(first, last):
        identity, key, days = ("SMBIOS", f"{number - (number % 10 == 1):032X}"), K2 if number % 7 == 3 else K1, 0
        days = 10 if number % 3 == 2 else 0
        report(f"app-{number:03}", identity, key, days)
        if number % 5 == 4:
            report(f"app-{number:03}", MAC, key, days)


def test_the_findings_and_the_list_take_as_many_queries_for_any_number_of_servers(report, admin_client, settings):
    from django.core.management import call_command
    from django.db import connection
    from django.test.utils import CaptureQueriesContext

    settings.SERVER_NAME = "app-000"
    uses = {
        "findings": lambda: servers.findings(models.Server.objects.get(name="app-004")),
        "page": lambda: admin_client.get("/admin/servers/"),
        "json": lambda: call_command("vorlik", "servers", "--json", stdout=io.StringIO()),
    }
    counts = []
    for first, last in [(0, 12), (12, 60)]:
        fleet(report, first, last)
        for use in uses.values():
            with CaptureQueriesContext(connection) as queries:
                use()
            counts.append(len(queries))
    assert counts[:3] == counts[3:], counts


def test_what_was_not_seen_for_the_forget_days_goes(report, settings):
    from django.core.management import call_command

    settings.SERVER_FORGET_DAYS = 20
    report("gone", A, K1, 21)
    report("web", B, K2, 25)
    report("web", C, K1, 0)
    out = io.StringIO()
    call_command("vorlik", "servers", "--forget", stdout=out)
    assert out.getvalue() == ("Removed what was not seen for 20 days: server records: 1; identities and keys of "
                              "the history: 4.\n")
    assert list(models.Sighting.objects.values_list("server__name", "value")) == [("web", C[1]), ("web", K1)]


HOSTILE = "\x1b[31m\x07\x00\r\n\x9b\u202e" + "x" * 1_000_000
RAW = set(HOSTILE[:10]) - set("[31m\n")  # a line break of the output is no sign


def test_hostile_identity_text_is_escaped_on_the_terminal_and_exact_in_json(report, monkeypatch):
    from django.core.management import CommandError, call_command

    from mysite.core import vorlik

    monkeypatch.setattr(vorlik, "get_system_uuid", lambda: ("SMBIOS", HOSTILE))
    monkeypatch.setattr(vorlik, "get_smbios_uuid", lambda: HOSTILE)
    monkeypatch.setattr(vorlik, "FORCED_MAC", False)
    monkeypatch.setattr(servers, "_identity", None)
    report("clone", ("SMBIOS", HOSTILE[:200]), servers.this_build_and_key()["key_fingerprint"])

    def run(*args):
        out, err = io.StringIO(), io.StringIO()
        call_command(*args, stdout=out, stderr=err)
        return out.getvalue() + err.getvalue()

    shown = {args: run(*args) for args in [("check", "--deploy", "--tag", "vorlik"), ("vorlik", "identity"),
                                           ("vorlik", "servers")]}
    for args, text in shown.items():
        assert not RAW & set(text), args
        assert "\\x1b[31m\\x07" in text and "\\x0d\\x0a\\x9b\\u202e" in text, args
    with pytest.raises(CommandError) as refused:  # no application identifier from a placeholder's text
        run("vorlik", "identity", "--app-id", "x")
    assert not RAW & set(str(refused.value)) and "\\x1b[31m\\x07" in str(refused.value)
    assert len(shown["vorlik", "servers"]) < 5000 and len(shown["check", "--deploy", "--tag", "vorlik"]) < 10000
    identity, listed = (json.loads(run("vorlik", action, "--json")) for action in ["identity", "servers"])
    # Kept as every database can: NUL (which PostgreSQL refuses) replaced.
    assert identity["identifier"] == HOSTILE and listed[0]["identifier"] == HOSTILE[:200].replace("\x00", "\ufffd")
    assert {finding["id"] for finding in identity["registry"]["findings"]} == {"vorlik.W004"}


def test_a_failure_to_forget_keeps_the_record_and_is_told_as_such(db, monkeypatch, caplog):
    from django.db import OperationalError

    def full_disk():
        raise OperationalError("database or disk is full")

    monkeypatch.setattr(servers, "this_identity", lambda: types.SimpleNamespace(category="MAC", identifier="m",
                                                                                problem=""))
    monkeypatch.setattr(servers, "forget", full_disk)
    assert servers.register().identifier == "m"
    assert caplog.messages == [
        "Forgetting the servers not seen for 90 days failed: OperationalError: database or disk is full"]
