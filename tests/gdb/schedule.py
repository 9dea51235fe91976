# Run by gdb on forktally: schedules its two processes as SCHEDULE says,
# "child 2 father 58 ...": each in turn makes that many more additions to
# the shared counter and is stopped right after the last, while the other
# stays stopped. Then the child runs to its end, and the father to its own.
# When the schedule has been followed, says "schedule followed: parent
# PID, counter N" on standard error.
#     SCHEDULE="child 2 father 58" gdb -q -batch -nx -x schedule.py --args forktally
import os
import re

import gdb

# In non-stop mode a command resumes only the thread it names, and waits
# for that thread alone. In all-stop mode with schedule-multiple off, gdb
# 13, under load, waited for ever in about one run of two hundred.
for setting in ("pagination off", "confirm off", "detach-on-fork off",
                "non-stop on"):
    gdb.execute("set " + setting)
gdb.execute("catch fork", to_string=True)
# The program's standard output stays where it is; gdb's own words, which
# it prints there whatever it is asked, go to standard error.
os.dup2(1, 3)
os.dup2(2, 1)
# Arguments given to run replace those of --args, a loader's among them;
# gdb shows them quoted for the shell it starts the program with.
shown = gdb.execute("show args", to_string=True)
arguments = shown[shown.index('"') + 1:shown.rindex('"')]
gdb.execute(f"run {arguments} >/proc/{os.getpid()}/fd/3", to_string=True)
os.close(3)
parent = gdb.selected_inferior()
if parent.pid == 0:
    raise gdb.GdbError("forktally ended before its fork")
with open(f"/proc/{parent.pid}/maps", encoding="ascii") as maps:
    segment = re.search(r"^([0-9a-f]+)-.* /SYSV", maps.read(), re.M)
if segment is None:
    raise gdb.GdbError("no shared memory segment is attached at the fork")
counter = f"*(int *) 0x{segment.group(1)}"
# One step takes the father out of the fork, before its first addition,
# and makes the child an inferior of gdb's.
gdb.execute("stepi", to_string=True)
inferiors = {"father": parent.num}
inferiors["child"] = next(i.num for i in gdb.inferiors() if i.num != parent.num)

# A watchpoint on the counter in each process stops it after each write.
watches = []
for number in inferiors.values():
    gdb.execute(f"inferior {number}", to_string=True)
    watch = gdb.Breakpoint(counter, gdb.BP_WATCHPOINT, gdb.WP_WRITE,
                           internal=True)
    watch.silent = True
    watches.append(watch)

words = os.environ["SCHEDULE"].split()
for who, additions in zip(words[::2], words[1::2]):
    gdb.execute(f"inferior {inferiors[who]}", to_string=True)
    for _ in range(int(additions)):
        gdb.execute("continue", to_string=True)
value = gdb.parse_and_eval(counter)
gdb.write(f"schedule followed: parent {parent.pid}, counter {value}\n",
          gdb.STDERR)

for watch in watches:
    watch.delete()
for who in ("child", "father"):
    gdb.execute(f"inferior {inferiors[who]}", to_string=True)
    gdb.execute("continue", to_string=True)
