# Run by gdb on forktally: stops it at POINT, a place where its segment may
# exist and not be marked for removal yet, sends it the signal that SIGNAL
# names from outside, as kill(1) would, and lets it go on, the signal
# passed on as it comes. POINT is "shmget returned" (back in forktally from
# its call of shmget), "shmat" or "shmctl" (at its call of that function).
# Says "started: PID" on standard error once the process is there, "held:
# PID" once it has sent the signal, and "ended by signal N" or "exited with
# N" once the process has ended.
#     SIGNAL=SIGTERM POINT=shmat gdb -q -batch -nx -x signal_before_mark.py --args forktally
import os
import signal

import gdb

for setting in ("pagination off", "confirm off", "breakpoint pending on"):
    gdb.execute("set " + setting)
sent = signal.Signals[os.environ["SIGNAL"]]
point = os.environ["POINT"]
function, returned = {"shmget returned": ("shmget", True),
                      "shmat": ("shmat", False),
                      "shmctl": ("shmctl", False)}[point]
gdb.execute(f"handle {sent.name} nostop noprint pass", to_string=True)
# Once: a sanitizer's interceptor of the function and the C library's are
# two locations of it.
gdb.execute("starti", to_string=True)
inferior = gdb.selected_inferior()
gdb.write(f"started: {inferior.pid}\n", gdb.STDERR)
gdb.Breakpoint(function, internal=True, temporary=True)
gdb.execute("continue", to_string=True)
if inferior.pid == 0:
    raise gdb.GdbError(f"forktally ended before it called {function}")
if returned:
    gdb.execute("finish", to_string=True)
os.kill(inferior.pid, sent)
gdb.write(f"held: {inferior.pid}\n", gdb.STDERR)
gdb.execute("continue", to_string=True)
if inferior.pid != 0:
    raise gdb.GdbError("forktally stopped again before it ended")
for way, variable in (("ended by signal", "$_exitsignal"),
                      ("exited with", "$_exitcode")):
    value = gdb.parse_and_eval(variable)
    if value.type.code != gdb.TYPE_CODE_VOID:
        gdb.write(f"{way} {int(value)}\n", gdb.STDERR)
