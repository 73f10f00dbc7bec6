"""One running desktop program per user: a second start hands over to it, and a setting
changed from the command line reaches it at once."""
import pytest

from conftest import POS_TITLE, STATUS_TITLE


@pytest.fixture
def desktop_of_settings(korvel, screen, home):
    """The desktop program with no POS_URL in its environment, so that the stored address counts."""
    started = []

    def start():
        run_dir = home / "run"
        run_dir.mkdir(mode=0o700, exist_ok=True)
        app = korvel(env_extra={"DISPLAY": screen.display, "NO_AT_BRIDGE": "1", "DBUS_SESSION_BUS_ADDRESS": "",
                                "XDG_RUNTIME_DIR": str(run_dir), "ASAN_OPTIONS": "detect_leaks=0"}, args=())
        started.append(app)
        return app

    yield start
    for app in started:
        if app.proc and app.proc.poll() is None:
            app.stop()


def test_a_second_start_shows_the_running_program(desktop, screen, fake_pos):
    app = desktop()
    fake_pos.wait_reports(1)
    screen.wait_window(POS_TITLE)
    screen.close(POS_TITLE)
    screen.wait_window(POS_TITLE, visible=False)

    second = app.run(timeout=60)
    assert second.returncode == 0, second.stderr
    assert "Korvel POS is already running: its pos window is shown" in second.stderr
    screen.wait_window(POS_TITLE)
    # One program: one POS page load, one print server, one log of a start.
    assert len(fake_pos.reports) == 1
    assert app.log().count("Korvel POS Desktop started") == 1

    asked = app.run("--status", timeout=60)
    assert asked.returncode == 0, asked.stderr
    screen.wait_window(STATUS_TITLE)
    assert app.proc.poll() is None
    screen.tray_menu(6)
    assert app.proc.wait(20) == 0
    assert "Korvel POS Desktop stopped" in app.log()


def test_a_new_pos_address_is_shown_at_once(desktop_of_settings, screen, fake_pos):
    app = desktop_of_settings()
    assert app.run("set-pos-url", "http://localhost:3002").stdout == "POS address saved\n"
    app.start(timeout=60)
    first, = fake_pos.wait_reports(1)
    assert first["origin"] == "http://localhost:3002"

    moved = app.run("set-pos-url", "http://127.0.0.1:3002/")
    assert (moved.returncode, moved.stdout) == (0, "POS address saved and applied\n"), moved.stderr
    _, second = fake_pos.wait_reports(2)
    assert second["origin"] == "http://127.0.0.1:3002"
    app.wait_for_log("INFO korvel_pos: POS window loading: http://127.0.0.1:3002/\n")
