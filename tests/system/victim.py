"""A system test that starts one of everything and then waits to be stopped:
test_ownership.py stops it as CTest, Ctrl-C or kill -9 would and looks for
what is left. It writes what it holds, as JSON, to the file that
VELKUTRA_VICTIM_READY names, and then prints "ready"."""
import json
import os
import time

import owner
import ownership
from harness import QUICK
from test_xdisplay import XDisplayTest


class Victim(XDisplayTest):
    def test_holds_everything(self):
        held = self.start("1", name="held")  # stopped while it holds its lock
        self.wait_for_lock(held)
        self.pause(held)
        refused = self.start("1", name="refused", extra_env=self.on_display)  # with its box
        self.wait_for_box(refused)
        self.hold_memory(self.group("memory", QUICK), 16)
        owner.scratch_folder("victim-", outside_tmp=True)
        everything = {pid: ownership.start_time(pid) for pid in self.owner.pids()}
        with open(os.environ["VELKUTRA_VICTIM_READY"], "w") as file:
            json.dump({"name": self.owner.name, "processes": everything}, file)
        print("ready", flush=True)
        time.sleep(600)

