# The Python recipe's holding run (hold.sh start LAUNCHER DIR hold.py): tells
# hold.sh that it runs, then keeps the working directory held until released.
import os
import time

hold = os.environ["NESTBOX_BENCH_HOLD"]
with open(os.path.join(hold, "ready"), "w") as ready:
    ready.write(str(os.getppid()))
while not os.path.exists(os.path.join(hold, "release")):
    time.sleep(0.001)
