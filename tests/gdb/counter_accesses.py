# Run by gdb on forktally: counts how often the parent touches the shared
# counter after the fork, by a hardware watchpoint on reads and writes of
# its word, and says "parent PID: accesses: N" on standard error, apart
# from the program's lines, when the parent has ended.
#     gdb -q -batch -nx -x counter_accesses.py --args forktally
import re

import gdb

gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("catch fork")
gdb.execute("run")
pid = gdb.selected_inferior().pid
if pid == 0:
    raise gdb.GdbError("forktally ended before its fork")
with open(f"/proc/{pid}/maps", encoding="ascii") as maps:
    segment = re.search(r"^([0-9a-f]+)-.* /SYSV", maps.read(), re.M)
if segment is None:
    raise gdb.GdbError("no shared memory segment is attached at the fork")
watch = gdb.Breakpoint(f"*(int *) 0x{segment.group(1)}",
                       gdb.BP_WATCHPOINT, gdb.WP_ACCESS, internal=True)
watch.silent = True
while gdb.selected_inferior().pid != 0:
    gdb.execute("continue", to_string=True)
gdb.write(f"parent {pid}: accesses: {watch.hit_count}\n", gdb.STDERR)
