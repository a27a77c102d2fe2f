# python3-sane against the backend of the build tree: open, list the options, set mode, resolution
# and area, then snap one page or multi-scan a duplex batch, each page saved as PNG; or poll the
# scan button while the simulator's control interface presses it.
#   sane_client.py snap|multi OUTPUT_FOLDER
#   sane_client.py button SIMULATOR_FILE
import ctypes
import sys
import time

import sane

what, out = sys.argv[1], sys.argv[2]
sane.init()
names = [device[0] for device in sane.get_devices()]
assert "kvarn:sim" in names, names
scanner = sane.open("kvarn:sim")
options = [option[1] for option in scanner.get_options()]
print("options:", " ".join(name for name in options if name))
for name in ("mode", "resolution", "source", "tl-x", "br-y", "custom-gamma", "gamma-table", "scan"):
    assert name in options, name
scanner.mode = "Gray"
scanner.resolution = 150 if what == "snap" else 100
scanner.tl_x = 12.7
scanner.tl_y = 25.4
scanner.br_x = 63.5
scanner.br_y = 50.8
if what == "button":
    # The module the backend linked: the same simulated scanner.
    simulator = ctypes.CDLL(out)
    assert scanner.scan == 0
    event = (ctypes.c_uint8 * 4)(4, 0, 0, 1)
    assert simulator.KvarnSim_PushEvent(event, 4)
    seen = 0
    for _ in range(500):
        seen = scanner.scan
        if seen:
            break
        time.sleep(0.01)
    print("button:", seen)
elif what == "snap":
    scanner.start()
    scanner.snap().save(out + "/snap.png")
else:
    scanner.source = "ADF Duplex"
    pages = 0
    for image in scanner.multi_scan():
        pages += 1
        image.save("%s/multi-%d.png" % (out, pages))
    print("pages:", pages)
scanner.close()
sane.exit()
