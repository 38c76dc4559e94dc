import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from aaa import Netns, namespaces_usable  # noqa: E402
from master import Master  # noqa: E402
from qodb import QodbSim  # noqa: E402


@pytest.fixture
def start_master():
    made = []

    def start(*args, **kw):
        m = Master(*args, **kw)
        made.append(m)
        return m

    yield start
    for m in made:
        m.close()


@pytest.fixture
def start_qodbsim():
    made = []

    def start(*args, **kw):
        q = QodbSim(*args, **kw)
        made.append(q)
        return q

    yield start
    for q in made:
        q.close()


@pytest.fixture
def netns():
    """A network namespace of its own (None where namespaces cannot be made) for a test that puts
    several programs into one."""
    ns = Netns() if namespaces_usable() else None
    yield ns
    if ns:
        ns.close()
