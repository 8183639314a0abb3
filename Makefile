PYTHON ?= python3
PIP = $(PYTHON) -m pip
# The CPU build of torch lies on disk; a newer or unpinned torch would pull a multi-GB CUDA build.
TORCH_PIN = torch==2.13.0
BUILD_TOOLS = scikit-build-core "pybind11>=3.1,<3.2" cmake ninja
# The comparison's optional tools; `make test` does not need them (its smoke test skips without them).
BENCH_DEPS = nncf==3.4.0 torchao==0.18.0 matplotlib
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: test demo install dev deps clean bench config-table module-graph engine-current

# The installed versions, read from the packages' metadata (importing torch to ask would take a second
# and a half of every `make dev`).
deps:
	@$(PYTHON) -c "import importlib.metadata as md, sys; sys.exit(0 if md.version('torch').startswith('2.13.0') else 1)" 2>/dev/null \
	  || $(PIP) install $(TORCH_PIN)
	@$(PYTHON) -c "import scikit_build_core, pybind11, cmake, ninja, sys; sys.exit(0 if pybind11.__version__.startswith('3.1.') else 1)" 2>/dev/null \
	  || $(PIP) install $(BUILD_TOOLS)

# The install records the stamp of the sources it was built from, taken before the build (an edit made
# while it builds makes the next check install again): engine-current takes it as current while the
# sources have that stamp.
install: deps
	stamp=$$($(PYTHON) tools/install_state.py stamp "$(CURDIR)") && \
	  CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install --no-build-isolation ".[test,torch]" $(TORCH_PIN) && \
	  $(PYTHON) tools/install_state.py record "$(CURDIR)" "$$stamp"

# For developers: an editable install. Python edits take effect at once; after a C++ edit the next
# `import tarvelo` rebuilds the changed modules (ninja, incremental) before it loads them. It builds
# for quick rebuilds (DEV_CMAKE: no link-time optimization, a lower -O level) in a build directory of
# its own, so that switching between it and `make install`, which goes back to a plain install,
# rebuilds nothing.
DEV_CMAKE = --config-settings=cmake.define.TARVELO_LTO=OFF --config-settings=cmake.define.TARVELO_OPT=-Og
dev: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install --no-build-isolation \
	  --config-settings=editable.rebuild=true --config-settings=editable.verbose=false \
	  --config-settings=build-dir=build/dev-{wheel_tag} $(DEV_CMAKE) \
	  -e ".[test,torch]" $(TORCH_PIN)

# The tests to run and pytest's own options, e.g. `make test TESTS=tests/run/test_job_runs.py
# PYTEST_ARGS="-k traceback"`; without them, the whole suite.
# Taken from the make command line alone: make reads the environment too, and a TESTS or PYTEST_ARGS
# exported in the shell for something else would silently narrow the suite.
ifneq ($(origin TESTS),command line)
TESTS = tests
endif
ifneq ($(origin PYTEST_ARGS),command line)
PYTEST_ARGS =
endif

# One test process per core (pytest-xdist; JOBS is nproc, which counts the cores this process may
# run on). Tests sharing a module's fixture stay in one process (tests/conftest.py groups them).
# PYTEST_ARGS="-n 0" runs in this process alone (for --pdb, say).
# The tests' engine home (its logs and cache, a megabyte or so) goes once they pass and is kept, named,
# when they fail.
test: engine-current
	@home=$$(mktemp -d) && echo "TARVELO_HOME=$$home $(PYTHON) -m pytest -q -n $(JOBS) --dist loadgroup $(PYTEST_ARGS) $(TESTS)" && \
	  TARVELO_HOME=$$home $(PYTHON) -m pytest -q -n $(JOBS) --dist loadgroup $(PYTEST_ARGS) $(TESTS); rc=$$?; \
	  if [ $$rc -eq 0 ]; then rm -rf "$$home"; else echo "The tests' engine home, their logs and cache: $$home"; fi; \
	  exit $$rc

demo: engine-current
	TARVELO_HOME=$${TARVELO_HOME:-$$(mktemp -d)} $(PYTHON) examples/demo.py

# By hand, not part of `make test`: tarvelo against the alternatives, about 30-45 minutes on 2 threads
# (BENCH_ARGS="--seeds 1" for a third of that).
bench: install
	$(PIP) install $(BENCH_DEPS) $(TORCH_PIN)
	TARVELO_HOME=$${TARVELO_HOME:-$$(mktemp -d)} $(PYTHON) bench/compare_tools.py $(BENCH_ARGS)

# The tests, the demo and the documentation generators import the engine as installed. An editable
# install of this tree serves as it is (the import rebuilds what changed, and it stays editable), unless
# pyproject.toml changed since it was made (dependencies, entry points): `make dev` refreshes it then. A
# plain install of this tree serves while the sources are those it was built from (the stamp `make
# install` recorded). Anything else, a changed tree, another tree's install or none, as on a fresh
# clone, is brought up to date by `make install`. The check (tools/install_state.py) exits 0 (current),
# 2 (editable here, older than pyproject.toml) or 3 (install). Any other status is a check that failed
# (an exception exits 1): it tells nothing, and guessing "install" would silently turn an editable
# install of this tree into a plain one.
engine-current:
	@$(PYTHON) tools/install_state.py check "$(CURDIR)"; status=$$?; case $$status in 0) ;; 2) $(MAKE) dev ;; 3) $(MAKE) install ;; \
	  *) echo "engine-current: could not tell how tarvelo-engine is installed (status $$status); run make dev or make install" >&2; exit 1 ;; esac

# The configuration table of docs/configuration.md, rendered from the engine's configuration schema.
config-table: engine-current
	$(PYTHON) docs/config_table.py docs/configuration.md

module-graph: engine-current
	$(PYTHON) docs/module_graph.py doc docs/ARCHITECTURE.md

clean:
	rm -rf build
