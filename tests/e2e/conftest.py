import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from master import Master  # noqa: E402
from qodb import QodbSim  # noqa: E402
from rpcsim import RpcSim  # noqa: E402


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
def start_rpcsim():
    made = []

    def start(*args, **kw):
        r = RpcSim(*args, **kw)
        made.append(r)
        return r

    yield start
    for r in made:
        r.close()
