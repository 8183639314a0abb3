import os
import tempfile

# The engine writes its log under TARVELO_HOME when logdesk loads; never let a test run touch the
# real home.
if not os.environ.get("TARVELO_HOME"):
    os.environ["TARVELO_HOME"] = tempfile.mkdtemp(prefix="tarvelo-test-home-")
