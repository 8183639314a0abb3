import os
import tempfile

# Loading the engine creates its home and log directory: never let a test run touch the real one.
os.environ.setdefault("TARVELO_HOME", tempfile.mkdtemp(prefix="tarvelo-test-home-"))
