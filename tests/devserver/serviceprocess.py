"""A local service script of devserver/ run for a test: its ready line and its control port."""

import json
import socket
import subprocess
import sys

IO_TIMEOUT = 20.0


class ServiceProcess:
    def __init__(self, script, state_dir, *args):
        self.state_dir = state_dir
        self.proc = subprocess.Popen([sys.executable, script, "--state-dir", state_dir, "--watch-stdin", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.info = json.loads(self.proc.stdout.readline())
        assert self.info["ready"]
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
        self.proc.stdin.close()  # --watch-stdin: the service ends on its own
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
