"""The store's files on disk: who may read them, a pairing that cannot be read, a damaged store."""
import os
import stat
from pathlib import Path

import pytest

from clouds import FakeCloud

NO_PROXY = {"NO_PROXY": "*", "no_proxy": "*"}


def mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def key_file(app) -> Path:
    return Path(app.env["XDG_CONFIG_HOME"]) / "korvel-pos" / "token.key"


def pair(app, token="secret-token", shop="shop-1"):
    done = app.run("pair", "--shop-id", shop, stdin=token)
    assert done.returncode == 0, done.stderr


@pytest.mark.posix_only("file modes (Windows: the profile's roaming AppData is the user's own)")
def test_the_store_is_for_its_user_alone(korvel):
    app = korvel()
    pair(app)
    folder = app.db_path.parent
    assert mode(folder) == 0o700
    app.start()
    app.stop()
    assert "Permissions of" not in app.log(), "a fresh store was made private from the start"
    for path in [app.db_path, *folder.glob("local.db-*"), key_file(app)]:
        assert mode(path) == 0o600, path
    assert mode(key_file(app).parent) == 0o700


@pytest.mark.posix_only("file modes (Windows: the profile's roaming AppData is the user's own)")
def test_looser_modes_are_tightened_at_start_with_a_log_line(korvel):
    app = korvel()
    pair(app)
    folder = app.db_path.parent
    os.chmod(folder, 0o755)
    os.chmod(app.db_path, 0o644)
    os.chmod(key_file(app), 0o640)
    app.start()
    app.stop()
    assert (mode(folder), mode(app.db_path), mode(key_file(app))) == (0o700, 0o600, 0o600)
    log = app.log()
    assert f"Permissions of {folder} were 0755, now 0700 (other accounts could read it)" in log
    assert f"Permissions of {app.db_path} were 0644, now 0600 (other accounts could read it)" in log
    assert f"Permissions of {key_file(app)} were 0640, now 0600 (other accounts could read it)" in log
    # Once tightened, nothing more to say.
    app.start()
    app.stop()
    assert "Permissions of" not in app.log()


@pytest.mark.posix_only("the Linux key file (Windows: DPAPI)")
def test_a_key_of_the_right_length_but_other_content_loses_the_pairing(korvel):
    cloud = FakeCloud()
    try:
        app = korvel(env_extra={"CLOUD_API_URL": cloud.url(), **NO_PROXY})
        pair(app)
        key_file(app).write_bytes(bytes(range(32)))
        app.start()
        app.stop()
        assert "Stored pairing cannot be read: " in app.log()
        assert "Loaded saved pairing" not in app.log()
        done = app.run("sync")
        assert (done.returncode, done.stderr.strip().splitlines()[-1]) == (1, "Not paired yet")
        assert cloud.requests == [], "the stored bytes went out as a token"
    finally:
        cloud.close()


def test_a_damaged_store_is_moved_aside_and_a_fresh_one_started(korvel):
    app = korvel()
    app.run("set-printer", "--address", "10.0.0.9")
    garbage = b"this is no SQLite file at all, only the remains of a disk fault\n" * 64
    for leftover in app.db_path.parent.glob("local.db-*"):
        leftover.unlink()
    app.db_path.write_bytes(garbage)

    # At start: the Parts' behaviour, the program runs on without a store.
    app.start()
    assert "Failed to initialize database: file is not a database" in app.log()
    app.stop()
    done = app.run("set-printer", "--address", "10.0.0.7")
    assert done.returncode == 1 and "Failed to initialize database: file is not a database" in done.stderr

    done = app.run("repair-store")
    assert done.returncode == 0, done.stderr
    reply = done.stdout.strip()
    assert reply.startswith("Fresh store started; the damaged file was kept as local.db.corrupt-")
    assert reply.endswith(". Set the printer and pair the till again.")
    aside = reply.split("kept as ", 1)[1].split(". Set", 1)[0]
    assert len(aside) == len("local.db.corrupt-20270103T201500Z") and aside.endswith("Z")
    assert (app.db_path.parent / aside).read_bytes() == garbage, "the damaged file is kept as it was"

    app.start()
    assert "SQLite database initialized" in app.log()
    app.stop()
    done = app.run("repair-store")
    assert (done.returncode, done.stdout.strip()) == (0, "The store opens normally: nothing to repair")


def test_a_store_that_cannot_be_reached_is_not_moved(korvel):
    app = korvel()
    app.run("set-printer", "--address", "10.0.0.9")
    for leftover in app.db_path.parent.glob("local.db-*"):
        leftover.unlink()
    app.db_path.unlink()
    app.db_path.mkdir()  # a folder where the file should be: not damaged, only unreachable
    done = app.run("repair-store")
    assert done.returncode == 1
    assert done.stderr.strip().splitlines()[-1].startswith("Store cannot be opened: ")
    assert app.db_path.is_dir()


def test_the_running_program_takes_the_fresh_store_at_once(korvel):
    from http_client import request
    app = korvel()
    app.run("set-printer", "--address", "10.0.0.9")
    for leftover in app.db_path.parent.glob("local.db-*"):
        leftover.unlink()
    app.db_path.write_bytes(b"no database here\n" * 512)
    app.start(wait_for="Print server listening")
    assert "Failed to initialize database: file is not a database" in app.log()
    done = app.run("repair-store")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("Set the printer and pair the till again. "
                                        "The running program uses the fresh store now.")
    # What the running program is given now is stored.
    assert request("POST", "/pair", body={"token": "t-1", "shopId": "shop-9"}).status == 200
    assert app.stop() == 0
    app.start()
    assert "Loaded saved pairing" in app.log()
    assert app.stop() == 0
