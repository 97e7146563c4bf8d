"""Listens on the accessibility bus (AT-SPI) as a screen reader does, and writes one line per
change of an accessible name or description in the program VELLAKO: the event, the role and
the new text, tab-separated. Prints "listening" once it is registered. Run with Debian's
python3, which has pyatspi."""
import sys

import pyatspi


def on_change(event):
    try:
        if event.host_application is None or event.host_application.name != "vellako":
            return
        kind = event.type.split(":")[-1]
        text = event.source.name if kind == "accessible-name" else event.source.description
        print(f"{kind}\t{event.source.getRoleName()}\t{text}", flush=True)
    except Exception:  # a source that went away in the meantime
        pass


for kind in ("accessible-name", "accessible-description"):
    pyatspi.Registry.registerEventListener(on_change, "object:property-change:" + kind)
print("listening", flush=True)
sys.stdout.flush()
pyatspi.Registry.start()
