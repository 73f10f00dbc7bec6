"""What the headless print bridge keeps mapped: libraries that only the desktop or a sync
need are loaded when they are needed, which keeps its idle memory small."""
from pathlib import Path


def mapped_libraries(pid):
    return {Path(line.split()[-1]).name for line in Path(f"/proc/{pid}/maps").read_text().splitlines()
            if ".so" in line.split()[-1]}


def test_headless_maps_neither_the_desktop_nor_the_http_client_libraries(korvel):
    app = korvel().start(wait_for="Print server listening")
    libraries = mapped_libraries(app.proc.pid)
    assert not [name for name in libraries if name.startswith(("libcurl", "libgtk", "libwebkit", "korvel-shell"))], \
        sorted(libraries)
    assert app.stop() == 0
