"""``python manage.py vorlik``, run the way a user runs it."""

import base64
import hashlib
import hmac
import json
import os
import platform
import re
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
KEY = "0123456789abcdef0123456789ABCDEF"
OTHER_KEY = "fedcba9876543210"
CATEGORIES = {"SMBIOS", "MachineGUID", "MAC"}
NO_DMIDECODE = platform.system() == "Linux" and shutil.which("dmidecode") is None


@pytest.fixture
def vorlik(database):
    def run(*args, stdin=None, forced_mac=False, command="vorlik", path_first=None):
        env = dict(os.environ, **database)  # as they are now: a test may change them
        env.pop("MYSITE_FORCED_MAC", None)
        run_env = dict(env, MYSITE_FORCED_MAC="1") if forced_mac else dict(env)
        if path_first:
            run_env["PATH"] = os.pathsep.join((str(path_first), env.get("PATH", "")))
        return subprocess.run(
            [sys.executable, "manage.py", command, *args],
            cwd=REPO,
            env=run_env,
            input=stdin,
            stdin=subprocess.DEVNULL if stdin is None else None,
            capture_output=True,
            text=True,
            encoding="utf-8",
            timeout=120,
        )

    return run


def ok(result):
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stdout + result.stderr
    return result.stdout


def failure_line(result):
    """The one line a failing command prints on stderr."""
    assert result.returncode != 0
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    return lines[0]


def test_identity_reports_every_source(vorlik):
    out = ok(vorlik("identity")).splitlines()
    category, identifier = re.fullmatch(r"Machine identity: (\S+) (\S+)", out[0]).groups()
    assert category in CATEGORIES
    lines = {line.split(":")[0].strip(): line for line in out if re.match(r"  (SMBIOS|MachineGUID|MAC): ", line)}
    assert set(lines) == CATEGORIES
    if category != "MAC":
        assert identifier in lines[category]
    if platform.system() != "Windows":
        assert "exists on Windows only" in lines["MachineGUID"]
    if NO_DMIDECODE:
        assert lines["SMBIOS"].endswith("no answer: dmidecode not found")


def test_identity_json_agrees_with_the_text(vorlik):
    report = json.loads(ok(vorlik("identity", "--json")))
    first_line = ok(vorlik("identity")).splitlines()[0]
    assert first_line == f"Machine identity: {report['category']} {report['identifier']}"
    assert report["forced_mac"] is False
    assert set(report["sources"]) == CATEGORIES
    assert report["sources"][report["category"]]["value"] == report["identifier"]
    for source in report["sources"].values():
        assert source["asked"] is True
        assert "tracebacks" not in source
    for entry in report["sources"]["MAC"]["addresses"]:
        assert set(entry) == {"address", "adapter", "up"}


def test_forced_mac_takes_the_adapter_identifier_at_once(vorlik):
    report = json.loads(ok(vorlik("identity", "--json", forced_mac=True)))
    assert report["category"] == "MAC"
    assert report["forced_mac"] is True
    assert report["identifier"] == report["sources"]["MAC"]["value"]
    for name in ("SMBIOS", "MachineGUID"):
        assert report["sources"][name] == {
            "asked": False,
            "value": None,
            "notes": ["not asked: FORCED_MAC is set"],
            "stderr": "",
        }
    assert "FORCED_MAC is set" in ok(vorlik("identity", forced_mac=True)).splitlines()[1]


@pytest.mark.skipif(not NO_DMIDECODE, reason="needs a Linux machine without dmidecode")
def test_verbose_adds_the_traceback_of_a_logged_failure(vorlik):
    result = vorlik("identity", "--verbose")
    assert result.returncode == 0
    assert "FileNotFoundError" in result.stdout
    result = vorlik("identity", "--json", "--verbose")
    assert result.returncode == 0
    (tb,) = json.loads(result.stdout)["sources"]["SMBIOS"]["tracebacks"]
    assert tb.startswith("Traceback") and "dmidecode" in tb


def test_macs_lists_the_addresses_with_their_state(vorlik):
    report = json.loads(ok(vorlik("identity", "--json")))
    listed = [[entry["address"], "up" if entry["up"] else "down"] for entry in report["sources"]["MAC"]["addresses"]]
    assert [line.split()[:2] for line in ok(vorlik("macs")).splitlines()] == listed


@pytest.mark.parametrize("text", ["hello", "", "Grüße 🌍\nzweite Zeile\twith tab"])
@pytest.mark.parametrize("key", [None, KEY])
def test_encrypt_then_decrypt_round_trips_through_stdin(vorlik, text, key):
    key_args = ["--key", key] if key else []
    cipher_text = ok(vorlik("encrypt", *key_args, stdin=text + "\n"))
    assert cipher_text.endswith("\n") and cipher_text.count("\n") == 1
    assert ok(vorlik("decrypt", *key_args, stdin=cipher_text)) == text + "\n"
    # The argument form gives the same cipher text: the final line break of stdin is not encrypted.
    assert ok(vorlik("encrypt", *key_args, "--", text)) == cipher_text
    assert ok(vorlik("decrypt", *key_args, cipher_text.strip())) == text + "\n"


@pytest.mark.parametrize(
    "cipher_text", ["abc", "!!!", "YWJj ZGV", "QUJD*REVG", "not base64 at all", "===="]
)
def test_bad_base64_is_one_line_and_no_traceback(vorlik, cipher_text):
    line = failure_line(vorlik("decrypt", cipher_text))
    assert "Base64" in line or "nothing to decrypt" in line
    assert failure_line(vorlik("decrypt", stdin=cipher_text)) == line


def built_in_key_is_published():
    """Whether this build encrypts without a key as under the published default, by an independent AES."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    from mysite.core import vorlik
    from mysite.core.checks import PUBLISHED_DEFAULT_KEY

    encryptor = Cipher(algorithms.AES(PUBLISHED_DEFAULT_KEY.encode()), modes.ECB()).encryptor()
    block = encryptor.update(b"\x10" * 16) + encryptor.finalize()
    return base64.b64decode(vorlik.aes_encrypt("")) == block


def test_cipher_refusals_are_one_line(vorlik):
    cipher_text = ok(vorlik("encrypt", "--key", KEY, "secret"))
    assert "wrong key" in failure_line(vorlik("decrypt", "--key", OTHER_KEY, cipher_text))
    assert "wrong key" in failure_line(vorlik("decrypt", cipher_text))
    assert "not a cipher text" in failure_line(vorlik("decrypt", "YWJj"))
    assert "nothing to decrypt" in failure_line(vorlik("decrypt", stdin="\n"))
    for text in (cipher_text + "\u00e9", "\ufeff" + cipher_text):  # not ASCII: no Base64 either
        assert "the cipher text is not valid Base64" in failure_line(vorlik("decrypt", stdin=text))
    for key in ("short", "", "ä" * 9 + "1234567"):
        assert "--key must be 16, 24 or 32 bytes" in failure_line(vorlik("encrypt", "--key", key, "x"))


def test_param_needs_a_migrated_database(vorlik):
    for args in (("get", "name"), ("set", "name", "value")):
        line = failure_line(vorlik("param", *args))
        assert '"python manage.py migrate"' in line

    ok(vorlik("--noinput", command="migrate"))
    assert "'name' is not set" in failure_line(vorlik("param", "get", "name"))
    assert ok(vorlik("param", "set", "name", "Grüße 🌍")) == ""
    assert ok(vorlik("param", "get", "name")) == "Grüße 🌍\n"
    assert "must not be empty" in failure_line(vorlik("param", "set", "", "value"))
    assert "DEPT_COUNT" in failure_line(vorlik("param", "get", "name", "--dept", "1"))
    assert ok(vorlik("param", "get", "name")) == "Grüße 🌍\n"


DATABASE_FAILURES = {  # what fails: how the line about it begins
    "no table": 'the parameter table does not exist yet: run "python manage.py migrate" first',
    "server down": "the database cannot be reached: connection failed: ",
    "server silent": "the database did not answer in time: connection timeout expired",
    "wrong password": "the database refused the user name or password: connection failed: ",
    "folder missing": "the database file cannot be created: [Errno 2] No such file or directory: ",
}


# A wrong password needs a server: that case runs when the PostgreSQL tests run these again.
@pytest.mark.parametrize("fault", [fault for fault in DATABASE_FAILURES
                                   if fault != "wrong password" or os.environ.get("MYSITE_DATABASE_URL")])
def test_param_names_the_database_failure(vorlik, database, monkeypatch, tmp_path, fault):
    with socket.create_server(("127.0.0.1", 0)) as silent, socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))  # never listening: connections are refused
        url = database.get("MYSITE_DATABASE_URL", "")
        urls = {"wrong password": re.sub(r":[^:@/]*@", ":wrong@", url)} if url else {}
        for name, server in (("server down", closed), ("server silent", silent)):
            urls[name] = f"postgres://mysite:none@127.0.0.1:{server.getsockname()[1]}/mysite"
        if fault == "folder missing":  # SQLite's, whatever database the other tests use
            monkeypatch.delenv("MYSITE_DATABASE_URL", raising=False)
            monkeypatch.delitem(database, "MYSITE_DATABASE_URL", raising=False)
            monkeypatch.setitem(database, "MYSITE_DB_PATH", str(tmp_path / "missing" / "db.sqlite3"))
        if fault in urls:
            monkeypatch.setitem(database, "MYSITE_DATABASE_URL", urls[fault])
            monkeypatch.setenv("MYSITE_DB_CONNECT_TIMEOUT", "2")  # psycopg's least
        for args in (("get", "name"), ("set", "name", "value")):
            line = failure_line(vorlik("param", *args))
            assert line.startswith(f"CommandError: {DATABASE_FAILURES[fault]}")


def test_verbose_failure_shows_the_traceback(vorlik):
    result = vorlik("decrypt", "abc", "--verbose")
    assert result.returncode != 0
    assert "Traceback" in result.stderr
    assert result.stderr.splitlines()[-1].startswith("CommandError: the cipher text is not valid Base64")


FIRMWARE_UUID = "4C4C4544-0042-3510-8052-B4C04F4E3232"
NOT_VISIBLE = "the firmware tables are not visible here, as in many containers and virtual machines"
linux_only = pytest.mark.skipif(platform.system() != "Linux", reason="runs a stand-in dmidecode")


@linux_only
def test_identity_shows_what_the_firmware_program_wrote_once_and_explains_it(vorlik, dmidecode, monkeypatch):
    path = dmidecode(err="/dev/mem: No such file or directory\n", status=1)
    result = vorlik("identity", path_first=path)
    # The combined identity, the source on its own, then once more with its standard error captured.
    assert dmidecode.runs() == 3
    # The two runs of the module write where the process does, and the module's logged failures are
    # one line each in the log.
    assert ok(result) and result.stderr.count("/dev/mem: No such file or directory\n") == 2
    assert result.stderr.count("mysite.core.vorlik: dmidecode exited with status 1\n") == 2
    lines = result.stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("  SMBIOS:"))
    assert lines[at : at + 3] == [
        "  SMBIOS:      no answer: dmidecode exited with status 1",
        "               stderr: /dev/mem: No such file or directory",
        f"               {NOT_VISIBLE}",
    ]
    assert result.stdout.count("/dev/mem") == 1

    result = vorlik("identity", "--json", path_first=path)
    smbios = json.loads(ok(result))["sources"]["SMBIOS"]
    assert smbios["stderr"] == "/dev/mem: No such file or directory\n"
    assert smbios["notes"][1:] == ["stderr: /dev/mem: No such file or directory", NOT_VISIBLE]

    monkeypatch.setenv("MYSITE_LOG_TRACEBACKS", "1")
    assert "Traceback" in vorlik("identity", path_first=path).stderr


@linux_only
def test_app_id_adds_the_derived_identifier(vorlik, dmidecode):
    path = dmidecode(out=FIRMWARE_UUID + "\n")
    # Independent of the application's code: HMAC-SHA256, key the identifier, message the app id.
    expected = hmac.new(FIRMWARE_UUID.replace("-", "").encode(), "licence ü".encode(), hashlib.sha256).hexdigest()
    lines = ok(vorlik("identity", "--app-id", "licence ü", path_first=path)).splitlines()
    assert lines[0] == f"Machine identity: SMBIOS {FIRMWARE_UUID.replace('-', '')}"
    assert lines[-1] == f"App-specific identifier for 'licence ü': {expected}"
    report = json.loads(ok(vorlik("identity", "--json", "--app-id", "licence ü", path_first=path)))
    assert report["app_specific_id"] == expected and report["app_id"] == "licence ü"
    assert "refused: app_id must not be empty" in failure_line(vorlik("identity", "--app-id", "", path_first=path))


@linux_only
def test_app_id_is_refused_in_one_line_when_the_identity_is_not_unique(vorlik, dmidecode):
    path = dmidecode(err="/dev/mem: No such file or directory\n", status=1)
    result = vorlik("identity", "--app-id", "app", path_first=path, forced_mac=True)
    report = json.loads(ok(vorlik("identity", "--json", forced_mac=True)))
    if report["identifier"].strip("0"):
        pytest.skip("the first adapter address here is not the all-zero one")
    line = failure_line(result)
    assert "The machine identity MAC 000000000000 is not unique" in line
    assert "FORCED_MAC does not help" in line and "Here it is set" in line
    assert dmidecode.runs() == 0


@linux_only
def test_only_the_deployment_check_starts_the_identity_programs(vorlik, dmidecode):
    path = dmidecode(out=FIRMWARE_UUID + "\n")
    assert "no issues" in ok(vorlik(command="check", path_first=path))
    assert dmidecode.runs() == 0
    result = vorlik("--deploy", command="check", path_first=path)
    assert result.returncode == 0 and not re.search(r"vorlik\.[EW]00[12]", result.stdout + result.stderr)
    assert ("(vorlik.W003)" in result.stderr) == built_in_key_is_published()
    assert dmidecode.runs() == 2  # the identity, and its source on its own

    dmidecode(err="/dev/mem: No such file or directory\n", status=1)
    result = vorlik("--deploy", "--tag", "vorlik", command="check", path_first=path)
    assert dmidecode.runs() == 5  # and once more, its standard error captured for the hint
    assert "(vorlik.W001)" in result.stderr or "(vorlik.W002)" in result.stderr
    assert "stderr: /dev/mem: No such file or directory" in result.stderr


@linux_only
def test_a_firmware_program_that_never_answers_is_stopped_at_the_bound(vorlik, dmidecode, monkeypatch):
    monkeypatch.setenv("MYSITE_IDENTITY_TIMEOUT", "1")
    path = dmidecode(sleep=300)
    ok(vorlik("--noinput", command="migrate"))
    for command, args in (("check", ["--deploy", "--tag", "vorlik"]), ("vorlik", ["identity"])):
        result = vorlik(*args, command=command, path_first=path)
        assert "dmidecode did not answer within 1 s" in result.stdout + result.stderr
        assert "Traceback" not in result.stdout + result.stderr
    # Each read the identity once, the registry included, and asked the program once: past the deadline,
    # the source is not asked again on its own.
    assert dmidecode.runs() == 2 and dmidecode.left() == []
    assert json.loads(ok(vorlik("servers", "--json")))[0]["category"] == "MAC"


@pytest.mark.parametrize("action", ["encrypt", "decrypt"])
def test_dash_means_standard_input(vorlik, action):
    text = "h\u00e9llo" if action == "encrypt" else ok(vorlik("encrypt", "h\u00e9llo"))
    assert ok(vorlik(action, "-", stdin=text)) == ok(vorlik(action, stdin=text))
    assert ok(vorlik("decrypt", "-", stdin=ok(vorlik("encrypt", "-", stdin="h\u00e9llo")))) == "h\u00e9llo\n"
