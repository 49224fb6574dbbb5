#!/usr/bin/env python3
"""The host's end of the board's command channel (guest/ctl.sh).

vmctl.py SOCKET TIMEOUT_S SCRIPT   runs SCRIPT (bash) in the board, prints its
output and exits with its status; 124 when no answer came in time (the board is
down or still booting), 125 when the channel broke.
"""
import base64
import os
import socket
import sys
import time


def main():
    path, timeout, script = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    deadline = time.monotonic() + timeout
    ident = "%d.%d" % (os.getpid(), time.monotonic_ns())
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(max(0.1, deadline - time.monotonic()))
        s.connect(path)
        s.sendall(("%s %s\n" % (ident, base64.b64encode(script.encode()).decode())).encode())
        buf = b""
        lines = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return 124
            s.settimeout(left)
            chunk = s.recv(65536)
            if not chunk:
                return 125
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                if line.startswith(b"@@done " + ident.encode() + b" "):
                    out = base64.b64decode(lines[-1]) if lines else b""
                    sys.stdout.buffer.write(out)
                    return int(line.split()[-1])
                lines.append(line)
    except socket.timeout:
        return 124
    except OSError:
        return 125


if __name__ == "__main__":
    sys.exit(main())
