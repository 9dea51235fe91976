# Run by gdb on forktally: holds the parent as its fork returns, lets the
# child run alone until it has ended, then lets the parent go on. Says
# "child PID ended" on standard error once it has, and "exited with N" once
# the parent has ended so.
#     gdb -q -batch -nx -x parent_held_after_fork.py --args forktally
import os
import select

import gdb

for setting in ("pagination off", "confirm off", "breakpoint pending on",
                "follow-fork-mode parent", "detach-on-fork on",
                "print inferior-events off"):
    gdb.execute("set " + setting)
# The program's standard output stays where it is; gdb's own words, which
# it prints there whatever it is asked, go to standard error.
os.dup2(1, 3)
os.dup2(2, 1)
shown = gdb.execute("show args", to_string=True)
arguments = shown[shown.index('"') + 1:shown.rindex('"')]
# Once: a sanitizer's interceptor of fork and the C library's are two
# locations of it.
gdb.Breakpoint("fork", internal=True, temporary=True)
gdb.execute(f"run {arguments} >/proc/{os.getpid()}/fd/3", to_string=True)
os.close(3)
if gdb.selected_inferior().pid == 0:
    raise gdb.GdbError("forktally ended before its fork")
gdb.execute("finish", to_string=True)
child = int(gdb.history(0))
if child <= 0:
    raise gdb.GdbError(f"the fork returned {child}")
# A pidfd turns readable once the process has ended, whether it is then a
# zombie or, where its parent ignores SIGCHLD, gone.
try:
    ended = os.pidfd_open(child)
except ProcessLookupError:
    ended = None
if ended is not None:
    select.select([ended], [], [])
    os.close(ended)
gdb.write(f"child {child} ended\n", gdb.STDERR)
gdb.execute("continue", to_string=True)
code = gdb.parse_and_eval("$_exitcode")
if code.type.code != gdb.TYPE_CODE_VOID:
    gdb.write(f"exited with {int(code)}\n", gdb.STDERR)
