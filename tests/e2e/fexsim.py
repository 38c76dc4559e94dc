"""Drives the simulated management-object services (build/bin/fexsim) and knows the texts they send."""
import os
import struct

from master import HOST_BUILD
from simproc import SimProcess

FEXSIM = os.path.join(HOST_BUILD, "bin", "fexsim")

# The output pattern of "display output N": byte i is PATTERN[i % 80].
PATTERN = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop\r\n"
UTF8_CYCLE = "aé€😀"  # 10 bytes
CLI_BANNER = "Info: simulated command line\r\n<sim>"
CONSOLE_LOGIN = "Login authentication\r\n\r\n<sim>"
VERSION = "Simulated Device Software, Version 1.0\r\n"
UNKNOWN = "Error: Unrecognized command found at '^' position.\r\n"
MARKER = "]]>]]>"


def output(n):
    """The n bytes of "display output n"."""
    return (PATTERN * (n // len(PATTERN) + 1))[:n].encode()


def utf8_text(n):
    """The n bytes of the data of a NETCONF get with size="n"."""
    full = n // 10
    r = n - full * 10
    tail = ("a" if r >= 1 else "") + ("é" if r >= 3 else "") + ("€" if r >= 6 else "")
    tail += "a" * (r - len(tail.encode()))
    return UTF8_CYCLE * full + tail


def rpc_reply(message_id, body):
    return ('<?xml version="1.0" encoding="UTF-8"?><rpc-reply message-id="%s" '
            'xmlns="urn:ietf:params:xml:ns:netconf:base:1.0">%s</rpc-reply>]]>]]>' % (message_id, body))


def get_reply(message_id, n=100):
    return rpc_reply(message_id, "<data>%s</data>" % utf8_text(n))


def get_request(message_id, n=None):
    size = "" if n is None else ' size="%d"' % n
    return ('<rpc message-id="%s" xmlns="urn:ietf:params:xml:ns:netconf:base:1.0"><get%s/></rpc>]]>]]>'
            % (message_id, size))


def tlv(records):
    """Records [(type, bytes)] as the bytes of a control piece."""
    return b"".join(struct.pack(">HH", t, len(v)) + v for t, v in records)


class FexSim(SimProcess):
    def __init__(self, directory, netconf_name=None, cli_name=None):
        cmd = [FEXSIM, "--dir", directory]
        if netconf_name:
            cmd += ["--netconf-name", netconf_name]
        if cli_name:
            cmd += ["--cli-name", cli_name]
        super().__init__(cmd, "fexsim")
        self.dir = directory
        self.wait(lambda e: e["ev"] == "ready")

    def sync(self):
        """Waits until every event of what the services did so far has been read: the sim writes an event
        before it answers, but its lines reach the test on a thread of their own."""
        self.cmd("sync")

    def opens(self):
        self.sync()
        return self.of("open")

    def wait_open(self, n=1, timeout=30.0):
        """The n-th open event (from 1)."""
        return self.wait(lambda e: e["ev"] == "open", timeout, after=n - 1)

    def recvs(self, chan):
        self.sync()
        return [e["text"] for e in self.of("recv") if e["chan"] == chan]

    def wait_recv(self, chan, n=1, timeout=30.0):
        return self.wait(lambda e: e["ev"] == "recv" and e["chan"] == chan, timeout, after=n - 1)["text"]

    def closed(self, chan):
        self.sync()
        return [e["by"] for e in self.of("close") if e["chan"] == chan]

    def wait_close(self, chan, timeout=30.0):
        return self.wait(lambda e: e["ev"] == "close" and e["chan"] == chan, timeout)["by"]

    @staticmethod
    def options(open_event):
        """The OPEN records as [(option, bytes)] in order."""
        return [(o, bytes.fromhex(h)) for o, h in open_event["options"]]
