"""scripts/setup's choice of what to install, with the package tools replaced by fakes that record what they
are asked: nothing is installed."""
import os
import re
import subprocess

import pytest

SETUP = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "setup")


def run_setup(tmp_path, installed):
    """scripts/setup run with dpkg-query answering for `installed` only (and failing, as it does, when any
    package asked for was never installed); returns its result and apt-get's calls."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "apt.log"
    known = " ".join(installed)
    (bin_dir / "dpkg-query").write_text(f"""#!/bin/bash
rc=0
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  if [[ " {known} " == *" $p "* ]]; then echo "$p install ok installed"
  else echo "dpkg-query: no packages found matching $p" >&2; rc=1; fi
done
exit $rc
""")
    (bin_dir / "apt-get").write_text(f'#!/bin/sh\necho "$*" >> {log}\n')
    (bin_dir / "sudo").write_text('#!/bin/sh\nexec "$@"\n')
    for f in bin_dir.iterdir():
        f.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    res = subprocess.run(["bash", SETUP, "run"], env=env, capture_output=True, text=True, timeout=60)
    calls = log.read_text().splitlines() if log.exists() else []
    return res, calls


@pytest.mark.parametrize("installed, missing", [
    # A fresh machine: the query fails for the packages it has never seen.
    (["cmake", "curl"], ["build-essential", "ninja-build", "libre2-dev", "libgtest-dev", "iproute2"]),
    ([], ["build-essential", "cmake", "curl"]),
])
def test_missing_packages_are_installed(tmp_path, installed, missing):
    res, calls = run_setup(tmp_path, installed)
    assert res.returncode == 0, res.stderr
    installs = [c for c in calls if re.search(r"\binstall\b", c)]
    assert len(installs) == 1, calls
    asked = installs[0].split()
    for p in missing:
        assert p in asked
    for p in installed:
        assert p not in asked


def test_nothing_is_asked_when_all_is_installed(tmp_path):
    pkgs = subprocess.run(["bash", "-c", f"sed -n '/^RUN_PKGS=(/,/^)/p' {SETUP}"], capture_output=True,
                          text=True).stdout
    names = [w for line in pkgs.splitlines()[1:-1] for w in line.split("#")[0].split()]
    assert "cmake" in names
    res, calls = run_setup(tmp_path, names)
    assert res.returncode == 0, res.stderr
    assert calls == []
