import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402


def pytest_collection_modifyitems(config, items):
    if not os.path.exists(os.path.join(lab.BIN, "v2uzurd")):
        skip = pytest.mark.skip(reason="v2uzurd is not built in %s" % lab.BUILD)
        for item in items:
            item.add_marker(skip)


@pytest.fixture(params=[0, 2], ids=["main", "2workers"])
def daemon(request):
    d = lab.Daemon(workers=request.param)
    yield d
    d.stop()


@pytest.fixture
def daemon0():
    d = lab.Daemon(workers=0)
    yield d
    d.stop()
