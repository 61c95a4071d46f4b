"""A scripted stand-in for qor-plumo-worker, for the host's frame, process and pool tests.

A test writes a small executable script that imports this module and calls `serve` with the
text to print for "--version" and a list of steps to play once started with "subprocess":

  ("read",)            read one request frame (stop at the end of the input)
  ("raw", "hex")       write these bytes to standard output as they are
  ("raw_file", path)   write the bytes of this file
  ("serve",)           answer Configure and Reset with Ack; on Run, spin forever
  ("spin",)            spin forever
  ("exit", status)     exit at once

After the last step the fake idles until its input ends, as a worker between requests does.
"""
import os
import struct
import sys

ACK = bytes([2, 0, 0, 0, 0x52, 0x00])


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame():
    prefix = read_exact(4)
    if prefix is None:
        return None
    (length,) = struct.unpack("<I", prefix)
    return read_exact(length)


def write_all(data):
    view = memoryview(data)
    while view:
        view = view[os.write(1, view):]


def spin():
    while True:
        pass


def serve(version_output, steps):
    if sys.argv[1:] == ["--version"]:
        write_all(version_output)
        return
    for step in steps:
        op = step[0]
        if op == "read":
            if read_frame() is None:
                return
        elif op == "raw":
            write_all(bytes.fromhex(step[1]))
        elif op == "raw_file":
            with open(step[1], "rb") as f:
                write_all(f.read())
        elif op == "serve":
            while True:
                body = read_frame()
                if body is None:
                    return
                arm = body[0] >> 3 if body else 0
                if arm in (1, 9):
                    write_all(ACK)
                elif arm == 3:
                    spin()
        elif op == "spin":
            spin()
        elif op == "exit":
            os._exit(step[1])
    while read_frame() is not None:
        pass
