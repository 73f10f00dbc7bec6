"""A prefix's Wine server kept running for a test file.

The first program of a fresh server starts Wine's own services, and they keep that program's standard
streams: a test reading a program's output through a pipe would wait, on each call after a stop, until
the idle server went away. Here the services start under a program whose output nobody reads, and
Wine's desktop process is kept too (it otherwise starts and ends with each program that uses windows)."""
import os
import subprocess
import tempfile

QUIET = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}


class WineServer:
    def __init__(self, wine_run, prefix, desktop=True):
        self.command = [str(wine_run), str(prefix)]
        self.keep_desktop = desktop
        self.env = {**os.environ, "WINEPREFIX": str(prefix)}
        self.desktop = None

    def start(self):
        # wine-run makes the prefix on its first use.
        subprocess.run([*self.command, "cmd", "/c", "exit", "0"], timeout=300, **QUIET)
        # On a loaded machine the first program can fail while the old server is still going away.
        said = ""
        for _ in range(3):
            self._server("-k")
            self._server("-w")
            self._server("-p")
            with tempfile.TemporaryFile() as errors:
                warm = subprocess.run([*self.command, "cmd", "/c", "exit", "0"], timeout=300,
                                      stdout=subprocess.DEVNULL, stderr=errors)
                if warm.returncode == 0:
                    break
                errors.seek(0)
                said = errors.read().decode(errors="replace").strip()
            print(f"Wine's first program on a fresh server ended with {warm.returncode}: {said}")
        else:
            raise RuntimeError(f"Wine's server could not be started: {said}")
        if not self.keep_desktop:
            return
        for _ in range(3):
            self.desktop = subprocess.Popen([*self.command, "explorer.exe", "/desktop"], stdin=subprocess.DEVNULL,
                                            **QUIET)
            try:
                # Now and then Wine fails to start a program, and this one would then be gone at once.
                self.desktop.wait(timeout=1)
            except subprocess.TimeoutExpired:
                return
            print(f"Wine's desktop process ended as it started (status {self.desktop.returncode}); once more")
        # Without it each program that uses windows waits for Wine's desktop to start and end: slower, not wrong.
        self.desktop = None

    def stop(self):
        """Ends every Wine process of the prefix, the tests' programs among them."""
        self._server("-k")
        if self.desktop is not None:
            try:
                self.desktop.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.desktop.kill()
                self.desktop.wait()
            self.desktop = None

    def _server(self, flag):
        subprocess.run(["wineserver", flag], env=self.env, timeout=60, **QUIET)


def run_program(command, timeout=300, **options):
    """Runs a Windows program through wine-run and returns its CompletedProcess (text); options go to
    subprocess.run (env, input). Now and then, on a busy machine, Wine fails to start the program at
    all: "ShellExecuteEx failed", or status 1 and not a word, which the program never ends with. Then
    nothing ran, and it is started again."""
    for _ in range(3):
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **options)
        said = result.stdout + result.stderr
        if not ("ShellExecuteEx failed" in said or (result.returncode == 1 and not said)):
            break
    return result
