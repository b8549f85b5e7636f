import os
import tempfile

# Keep every test away from the user's real tracking store.
os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="quorix-test-mlflow-"))
