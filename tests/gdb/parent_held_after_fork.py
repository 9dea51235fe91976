# Run by gdb on forktally: holds the parent as its fork returns, lets the
# child run alone until it has ended, then lets the parent go on. Says
# "parent PID: its child ended" on standard error once it has, and
# "exited with N" once the parent has ended so.
#     gdb -q -batch -nx -x parent_held_after_fork.py --args forktally
import os
import select

import gdb

for setting in ("pagination off", "confirm off", "follow-fork-mode parent",
                "detach-on-fork on", "print inferior-events off"):
    gdb.execute("set " + setting)
# The program's standard output stays where it is; gdb's own words, which
# it prints there whatever it is asked, go to standard error.
os.dup2(1, 3)
os.dup2(2, 1)
shown = gdb.execute("show args", to_string=True)
arguments = shown[shown.index('"') + 1:shown.rindex('"')]
gdb.execute("catch fork", to_string=True)
gdb.execute(f"run {arguments} >/proc/{os.getpid()}/fd/3", to_string=True)
os.close(3)
parent = gdb.selected_inferior().pid
if parent == 0:
    raise gdb.GdbError("forktally ended before its fork")
# One step takes the parent out of the fork, still inside the C library,
# and lets the child go on alone, detached.
gdb.execute("stepi", to_string=True)
# The child, while it runs or once it is a zombie; none where the kernel
# took it already, as it does where its parent ignores SIGCHLD.
with open(f"/proc/{parent}/task/{parent}/children", encoding="ascii") as listed:
    children = [int(pid) for pid in listed.read().split()]
if len(children) > 1:
    raise gdb.GdbError(f"forktally has children {children}")
# A pidfd turns readable once the process has ended, whether it is then a
# zombie or, where its parent ignores SIGCHLD, gone.
for child in children:
    try:
        ended = os.pidfd_open(child)
    except ProcessLookupError:
        continue
    select.select([ended], [], [])
    os.close(ended)
gdb.write(f"parent {parent}: its child ended\n", gdb.STDERR)
gdb.execute("continue", to_string=True)
code = gdb.parse_and_eval("$_exitcode")
if code.type.code != gdb.TYPE_CODE_VOID:
    gdb.write(f"exited with {int(code)}\n", gdb.STDERR)
