"""Operating the daemon: commands that demonstrations and these tests rely on."""
import re


def test_clock_advance_moves_host_time_forward_only(daemon0):
    out = daemon0.ctl("clock", "advance", "120")
    before, after = map(float, re.match(r"clock: ([\d.]+) -> ([\d.]+)", out).groups())
    assert after - before >= 120
    for bad in ("0", "-5", "abc", "1e12"):
        assert "clock advance" in daemon0.ctl_fail("clock", "advance", bad)
