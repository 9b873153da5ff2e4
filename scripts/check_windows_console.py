#!/usr/bin/env python3
"""The Windows tools in a real console: wine gives a program started on a
terminal its console (conhost), which shows on the terminal what the program
wrote to it. pelmora-devsim.exe serves a device under a Chinese folder and
name, and pelmora-cli.exe updates it from a package with a Chinese name: its
Chinese lines reach the screen whole and no escape sequence shows as text.
(An answer typed on wine's terminal-backed console does not reach ReadConsoleW
here, so the update is confirmed by --yes.)

Usage: check_windows_console.py BUILD_CI BUILD_WINDOWS WORK_FOLDER
"""
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time

ci, windows, work = sys.argv[1:4]
env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
sim = os.path.join(work, "模拟 设备")
ready = os.path.join(work, "就绪.txt")
package = os.path.join(work, "北京 数据.dpq")
os.makedirs(sim)
subprocess.run([os.path.join(ci, "tools/pack/pelmora-pack"), "sample", package], check=True,
               stdout=subprocess.DEVNULL)

# The emulator stops on the line "stop" on its input.
devsim = subprocess.Popen(["wine", os.path.join(windows, "tools/devsim/pelmora-devsim.exe"), "--no-restart",
                           "--sim-dir", sim, "--device", "车载:kind2", "--ready-file", ready],
                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)


def fail(why, screen=b""):
    print("windows console: " + why)
    if screen:
        print(screen.decode("utf-8", "replace"))
    devsim.kill()
    sys.exit(1)


deadline = time.time() + 120
while not os.path.exists(ready):
    if devsim.poll() is not None or time.time() > deadline:
        fail("pelmora-devsim.exe did not start under a Chinese folder and name: " +
             devsim.stderr.read().decode("utf-8", "replace"))
    time.sleep(0.1)
with open(ready, encoding="utf-8") as f:
    if "车载" not in f.read():
        fail("the ready file does not name the device 车载")

master, slave = pty.openpty()
cli = subprocess.Popen(["wine", os.path.join(windows, "tools/cli/pelmora-cli.exe"), "--sim-dir", sim, "update",
                        "--national", "--yes", package], stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
os.close(slave)
screen = b""
deadline = time.time() + 180
while time.time() < deadline:
    readable, _, _ = select.select([master], [], [], 0.5)
    if readable:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        screen += data
    elif cli.poll() is not None:
        break
try:
    cli.wait(timeout=60)
except subprocess.TimeoutExpired:
    cli.kill()
    fail("pelmora-cli.exe did not end", screen)
devsim.stdin.write(b"stop\n")
devsim.stdin.close()
devsim.wait(timeout=60)

text = screen.decode("utf-8", "replace")
if "连接成功！" not in text or "已更新 100.00%" not in text:
    fail("the Chinese lines do not reach the console whole", screen)
if "更新成功！" not in text or cli.returncode != 0:
    fail("the update on the console did not succeed (exit %d)" % cli.returncode, screen)
if "\ufffd" in text:
    fail("a Chinese character reached the console broken", screen)
# The console's own redrawing uses escape sequences; one shown as text has lost its ESC.
if re.search(r"(?<!\x1b)\[K", text):
    fail("an escape sequence shows as text", screen)
print("windows: pelmora-cli.exe's Chinese lines reach a console whole; "
      "pelmora-devsim.exe takes a Chinese folder and name")
shutil.rmtree(sim, ignore_errors=True)
