"""The plug-in service and the native functions the worker exports for the platform and plug-ins."""
import re
import shutil
import subprocess

import pytest

from master import WORKER
from test_config import start_with, started_services

NATIVES = [
    # host-security table
    "insert_quintet_ipv4_data", "insert_quintet_ipv6_data", "insert_default_quintet_data", "delete_quintet_ipv4_data",
    "delete_quintet_ipv6_data", "delete_default_quintet_data", "delete_quintet_data_protocol", "insert_quintet_data",
    "delete_quintet_data", "set_ip_and_write", "convert_protocol_type", "convert_ipv4", "ipv6_to_host",
    # deployment-link decipher library
    "ztp_lib_init", "ztp_decode", "ztp_free", "ztp_lib_uninit",
    # authentication plug-ins
    "g_auth_handle", "load_auth_plugin", "getSysTime", "tolvReportLogById", "getObjectHandle", "getActMpuIpAddr",
    "initImLib", "GetSelfBoardIP",
]


def test_plugin_service_starts_and_loads_nothing(start_master, tmp_path):
    m, err = start_with(start_master, tmp_path, {"WebConf": {}, "ServiceConf": {"PluginService": {}},
                                                 "Active": ["PluginService"]})
    assert "PluginService" in started_services(err)
    # The only plug-in line is the forwarding-table library's, loaded by the process initialisation.
    assert [line for line in m.written().splitlines() if "[plugin]" in line and "load so=libdb_fwd.so" not in line] == []


@pytest.mark.skipif(not shutil.which("nm"), reason="needs nm")
def test_every_native_function_is_exported():
    got = subprocess.run(["nm", "-D", "--defined-only", WORKER], capture_output=True, text=True)
    if got.returncode != 0:
        pytest.skip("nm cannot read %s: %s" % (WORKER, got.stderr.strip()))
    names = {fields[-1] for fields in (line.split() for line in got.stdout.splitlines()) if len(fields) >= 2}
    assert [n for n in NATIVES if n not in names] == []
    kinds = {l.split()[-1]: l.split()[-2] for l in got.stdout.splitlines() if len(l.split()) >= 2}
    assert kinds["g_auth_handle"] in "BDbd" and all(re.fullmatch("[Tt]", kinds[n]) for n in NATIVES if n != "g_auth_handle")
