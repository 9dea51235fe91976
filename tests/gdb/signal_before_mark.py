# Run by gdb on forktally: stops it where it has created its segment and
# not yet marked it for removal (at its call of shmat), sends it the signal
# that SIGNAL names from outside, as kill(1) would, and lets it go on, the
# signal passed on as it comes. Says "held: PID" on standard error once it
# has sent the signal, and "ended by signal N" or "exited with N" once the
# process has ended.
#     SIGNAL=SIGTERM gdb -q -batch -nx -x signal_before_mark.py --args forktally
import os
import signal

import gdb

for setting in ("pagination off", "confirm off", "breakpoint pending on"):
    gdb.execute("set " + setting)
sent = signal.Signals[os.environ["SIGNAL"]]
gdb.execute(f"handle {sent.name} nostop noprint pass", to_string=True)
gdb.Breakpoint("shmat", internal=True)
gdb.execute("run", to_string=True)
inferior = gdb.selected_inferior()
if inferior.pid == 0:
    raise gdb.GdbError("forktally ended before it attached its segment")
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
