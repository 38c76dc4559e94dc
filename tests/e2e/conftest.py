import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from master import Master  # noqa: E402
from qodb import QodbSim  # noqa: E402
from rpcsim import RpcSim  # noqa: E402


def _started(cls):
    """A starter of cls objects for one test; each is closed when the test ends."""
    made = []

    def start(*args, **kw):
        obj = cls(*args, **kw)
        made.append(obj)
        return obj

    yield start
    for obj in made:
        obj.close()


@pytest.fixture
def start_master():
    yield from _started(Master)


@pytest.fixture
def start_qodbsim():
    yield from _started(QodbSim)


@pytest.fixture
def start_rpcsim():
    yield from _started(RpcSim)
