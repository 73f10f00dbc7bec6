"""The soak and load run in its short form (bench/soak runs it for a minute on the
release build): wrk on /print/status at 256 connections while receipts flow."""
import os

from conftest import BIN
from soak import soak

SECONDS = 15

# AddressSanitizer keeps freed memory in quarantine and grows with it; without the
# quarantine the resident size shows what the program itself keeps.
ASAN_FOR_RSS = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_leaks=1"


def test_soak_under_load(home):
    env = {"ASAN_OPTIONS": ASAN_FOR_RSS + (":" + os.environ["ASAN_OPTIONS"] if "ASAN_OPTIONS" in os.environ else "")}
    result = soak(os.path.abspath(BIN), SECONDS, 256, home / "soak", env_extra=env)
    summary = {k: v for k, v in result.items() if k != "receipts_failed"}
    assert result["still_running"], summary
    assert result["wrk_socket_errors"] == 0, summary
    assert result["wrk_non_2xx"] == 0, summary
    assert result["receipts_failed"] == [], result["receipts_failed"]
    assert result["receipts_answered_200"] > 0, summary
    assert result["receipts_at_printer"] == result["receipts_answered_200"], summary
    assert result["receipts_byte_exact"], summary
    assert result["rss_growth_kb"] <= 2048, summary
