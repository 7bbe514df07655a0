"""A local service of devserver/ run for a test (through devserver's launcher), with one
control connection kept open for the test's requests."""

import json
import os
import socket
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "devserver"))
from vesk import launcher  # noqa: E402

IO_TIMEOUT = 20.0
# The first start makes the service's keys.
START_TIMEOUT = 120.0


class ServiceProcess:
    def __init__(self, script, state_dir, *args):
        self.state_dir = state_dir
        name = os.path.basename(script)
        self.service = launcher.Service(name, name, state_dir, None, extra=args, timeout=START_TIMEOUT)
        self.proc = self.service.proc
        self.info = self.service.info
        self.port = self.info["port"]
        self.ctl = socket.create_connection(("127.0.0.1", self.info["control_port"]), timeout=IO_TIMEOUT)
        self.ctl_file = self.ctl.makefile("rwb")

    def control(self, **req):
        self.ctl_file.write(json.dumps(req).encode() + b"\n")
        self.ctl_file.flush()
        return json.loads(self.ctl_file.readline())

    def stop(self):
        self.ctl_file.close()
        self.ctl.close()
        self.service.stop(10.0)
