"""The browsers' policies for the hosted POS in the Windows registry, under Wine: written and taken
out again by `korvel-pos.exe browser-access` and by the installer's BROWSER_ACCESS=1, the user's
own entries kept.

Run by CTest (mingw preset) with KORVEL_BIN, KORVEL_MSI, KORVEL_WINE_RUN and
KORVEL_BROWSER_ACCESS_PREFIX (a prefix of its own) set."""
import os
import re
from pathlib import Path

import pytest

from wine_server import WineServer, run_program

BIN = os.environ["KORVEL_BIN"]
MSI = Path(os.environ["KORVEL_MSI"])
WINE_RUN = os.environ["KORVEL_WINE_RUN"]
PREFIX = Path(os.environ["KORVEL_BROWSER_ACCESS_PREFIX"])
ORIGIN = os.environ.get("KORVEL_POS_ORIGIN", "https://pos.korvel.example")
SHOP = ["https://intranet.shop.example", "https://nas.shop.example"]
POLICIES = ["LoopbackNetworkAllowedForUrls", "LocalNetworkAllowedForUrls", "LocalNetworkAccessAllowedForUrls"]
BROWSERS = {"Google Chrome": r"Software\Policies\Google\Chrome", "Microsoft Edge": r"Software\Policies\Microsoft\Edge"}


def wine(*args, check=True):
    result = run_program([WINE_RUN, str(PREFIX), *args], timeout=300)
    if check:
        assert result.returncode == 0, f"{args}: {result.returncode}\n{result.stdout}{result.stderr}"
    return result


def korvel(*args):
    return wine(BIN, "browser-access", *args, check=False)


def policies(hive):
    """Every value below the hive's Software\\Policies: {key: {name: data}}."""
    out = wine("reg", "query", hive + r"\Software\Policies", "/s", check=False).stdout
    found, key = {}, None
    for line in out.splitlines():
        if line.startswith("HKEY_"):
            key = line.split("\\", 1)[1].replace("Software\\Policies\\", "", 1)
            found[key] = {}
        elif m := re.match(r"\s+(\S+)\s+REG_\w+\s+(.*)$", line):
            found[key][m.group(1)] = m.group(2)
    return found


def clear():
    for hive in ("HKCU", "HKLM"):
        for vendor in ("Google", "Microsoft"):
            wine("reg", "delete", rf"{hive}\Software\Policies\{vendor}", "/f", check=False)


def shop_list(hive, values, policy="LoopbackNetworkAllowedForUrls"):
    key = rf"{hive}\Software\Policies\Google\Chrome\{policy}"
    for i, value in enumerate(values, 1):
        wine("reg", "add", key, "/v", str(i), "/t", "REG_SZ", "/d", value, "/f")


@pytest.fixture(scope="module", autouse=True)
def wine_server():
    # Without a kept desktop process: with one, Wine now and then failed to start a program.
    server = WineServer(WINE_RUN, PREFIX, desktop=False)
    server.start()
    yield
    server.stop()


@pytest.fixture(autouse=True)
def fresh_policies(wine_server):
    clear()
    yield
    clear()


@pytest.mark.parametrize("scope, hive", [("user", "HKCU"), ("machine", "HKLM")])
def test_allow_adds_ours_after_the_shops_entries_and_remove_takes_only_ours(scope, hive):
    shop_list(hive, SHOP)
    before = policies(hive)

    allowed = korvel("allow", "--scope", scope)
    assert allowed.returncode == 0, allowed.stderr
    assert allowed.stdout.startswith(f"Browser access allowed for {ORIGIN} in Google Chrome, Microsoft Edge\n"
                                     f"  Google Chrome: {hive}\\Software\\Policies\\Google\\Chrome\n")
    written = policies(hive)
    assert written["Google\\Chrome\\LoopbackNetworkAllowedForUrls"] == {"1": SHOP[0], "2": SHOP[1], "3": ORIGIN}
    for name in POLICIES[1:]:
        assert written[f"Google\\Chrome\\{name}"] == {"1": ORIGIN}
    for name in POLICIES:
        assert written[f"Microsoft\\Edge\\{name}"] == {"1": ORIGIN}
    # Once more adds nothing.
    assert korvel("allow", "--scope", scope).returncode == 0
    assert policies(hive) == written
    status = korvel("status").stdout
    assert "  Google Chrome: allowed (" in status and "  Microsoft Edge: allowed (" in status, status

    # The shop adds an entry after ours; removal closes the gap (the browsers stop reading at one).
    wine("reg", "add", rf"{hive}\Software\Policies\Google\Chrome\LoopbackNetworkAllowedForUrls", "/v", "4", "/t",
         "REG_SZ", "/d", "https://later.shop.example", "/f")
    removed = korvel("remove", "--scope", scope)
    assert removed.returncode == 0, removed.stderr
    after = policies(hive)
    assert after["Google\\Chrome\\LoopbackNetworkAllowedForUrls"] == {
        "1": SHOP[0], "2": SHOP[1], "3": "https://later.shop.example"}
    before["Google\\Chrome\\LoopbackNetworkAllowedForUrls"]["3"] = "https://later.shop.example"
    assert after == before, "only our entries and the keys made for them are gone"


def test_the_machines_list_wins_over_the_users_and_status_says_so():
    # Per policy the machine's list is taken whole; the user's is not merged into it.
    shop_list("HKLM", SHOP)
    shop_list("HKLM", SHOP, "LocalNetworkAccessAllowedForUrls")
    assert korvel("allow", "--scope", "user").returncode == 0
    # Wine runs programs as an administrator, whose status is about the machine's keys.
    status = korvel("status").stdout
    assert status.startswith(f"Browser access for {ORIGIN}:\n  Google Chrome: not allowed (HKLM\\Software\\Policies\\"
                             "Google\\Chrome)\n  Microsoft Edge: allowed ("), status
    assert korvel("remove", "--scope", "user").returncode == 0
    assert "Google\\Chrome" not in policies("HKCU") and "Microsoft\\Edge" not in policies("HKCU")


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def test_the_installer_property_allows_and_its_removal_undoes_it():
    wine("msiexec", "/x", windows_path(MSI), "/qn", check=False)
    shop_list("HKCU", SHOP[:1])
    before = policies("HKCU")
    wine("msiexec", "/i", windows_path(MSI), "/qn")
    try:
        assert policies("HKCU") == before, "without BROWSER_ACCESS=1 the installer leaves the policies alone"
    finally:
        wine("msiexec", "/x", windows_path(MSI), "/qn")

    wine("msiexec", "/i", windows_path(MSI), "/qn", "BROWSER_ACCESS=1")
    try:
        written = policies("HKCU")
        assert written["Google\\Chrome\\LoopbackNetworkAllowedForUrls"] == {"1": SHOP[0], "2": ORIGIN}
        for name in POLICIES:
            assert written[f"Microsoft\\Edge\\{name}"] == {"1": ORIGIN}
        assert "Google" not in policies("HKLM"), "a per-user package writes the user's policies"
    finally:
        wine("msiexec", "/x", windows_path(MSI), "/qn")
    assert policies("HKCU") == before
