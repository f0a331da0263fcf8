import os
import sys

# scripts/test points OXMIRA_PYTHON_DIR at <build>/python; fall back to ./build/python.
_here = os.path.dirname(os.path.abspath(__file__))
_default = os.path.join(_here, "..", "..", "build", "python")
sys.path.insert(0, os.path.abspath(os.environ.get("OXMIRA_PYTHON_DIR", _default)))
