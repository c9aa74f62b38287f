# Two commands for a fresh machine:
#   make demo   set up .venv, build the package with its engine, run the quickstart
#   make test   the same set-up, then lint, the C++ tests (plain and sanitized) and the Python tests
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Python test workers: one a core, at most eight, since each test's engine runs
# threads of its own.
PYTEST_JOBS ?= $(shell n=$(JOBS); [ $$n -gt 8 ] && n=8; echo $$n)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# make's jobserver kept from the builds below: ninja would take its slots, and the
# two builds `make test` runs side by side would then share two jobs between them.
NO_JOBSERVER := env -u MAKEFLAGS -u MFLAGS

.PHONY: demo test venv ext release debug lint typecheck cpp-test asan-build sanitize python-test wheel-check bench bench-peers bench-figures gtest geos anofox_tabfm clean

demo: ext
	$(VPY) examples/quickstart.py

# The sanitized build needs neither .venv nor the package's engine, so it compiles
# while pip installs and the engine builds, on the cores that pip's one-process
# steps and the configure steps leave idle; each build keeps its own -j.
test:
	$(MAKE) --no-print-directory -j2 venv asan-build
	$(MAKE) --no-print-directory lint typecheck cpp-test sanitize python-test wheel-check

venv: $(VENV)/.installed

# The package is installed editable; scikit-build-core builds the engine in
# build/release, where the loader's repository build path finds it.
# The development environment runs at the versions dev-constraints.txt names.
$(VENV)/.installed: pyproject.toml dev-constraints.txt CMakeLists.txt drev/CMakeLists.txt drev/cmake/highs.cmake | geos
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --disable-pip-version-check scikit-build-core==1.2.0
	$(NO_JOBSERVER) $(VPY) -m pip install --quiet --disable-pip-version-check --no-build-isolation \
		-c dev-constraints.txt -e '.[test,torch,onnx,embeddings]'
	touch $@

# Rebuild the engine after C++ changes (incremental).
ext: venv
	cmake --build build/release -j $(JOBS)

# The names the engine's own messages give for building it: the release build
# is the package's; a debug build goes where the loader also looks for one.
release: ext

debug: venv
	cmake -S . -B build/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DDREV_BUILD_TESTS=OFF \
		-DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	cmake --build build/debug -j $(JOBS)

# After GEOS, which the C++ tests link too: two apt-get runs at once would race for its lock.
gtest: geos
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
		echo "installing GoogleTest from Debian"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null; \
	fi

# The engine's geometry functions link the system's GEOS through its C API:
# libgeos-dev to build, and with it libgeos-c1v5, which the engine loads.
geos:
	@if [ ! -f /usr/include/geos_c.h ]; then \
		echo "installing GEOS from Debian"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgeos-dev >/dev/null; \
	fi

# The plain tests build in the package's own tree beside the extension, so the
# engine's core compiles once for both (the package build itself leaves them out).
cpp-test: gtest ext
	cmake -S . -B build/release -DDREV_BUILD_TESTS=ON >/dev/null
	cmake --build build/release -j $(JOBS)
	cd build/release/drev && ctest --output-on-failure -j $(JOBS)

# -Og with line tables: the sanitizers' reports keep their file and line, the
# build costs no more than -O0 and the tests run about twice as fast.
#
# The tests run as eight shards of the one program rather than a process each: a
# sanitized process takes a fifth of a second to start and leak-check, more than
# most tests take. A failing shard's output names its failing tests.
#
# The extension itself is built here too, under the same sanitizers, for the
# SQL functions fuzzer (its solver library is the release build's).
asan-build: gtest
	cmake -S drev -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" \
		-DDREV_BUILD_EXTENSION=ON -DDREV_WITH_HIGHS=OFF -DDREV_BUILD_TESTS=ON -DDREV_SANITIZE=ON \
		-DDREV_TEST_SHARDS=8 >/dev/null
	$(NO_JOBSERVER) cmake --build build/asan -j $(JOBS)

# The leak checker's scan of thread-local storage in a library opened at run
# time (the LP/MIP solver) can read a stale address and crash the checker itself
# at exit; it does not follow __tls_get_addr, and so never scans that storage.
# Leaks inside system libraries it is told to pass over are listed in
# drev/tests/lsan_suppressions.txt (the SQL functions fuzzer has its own list,
# drev/fuzz/lsan_suppressions.txt, set by its test).
#
# The SQL functions fuzzer runs the sanitized extension inside the Python
# package's DuckDB (opened without starting Python), with the release build's
# solver library and the package's inference runtime; past 6 GB resident the
# sanitizer stops it as a fault (unbounded memory).
FUZZ_ENV = DREV_FUZZ_DUCKDB_LIBRARY="$$($(abspath $(VPY)) -c 'import _duckdb; print(_duckdb.__file__)')" \
	DREV_FUZZ_PYTHON_LIBRARY="$$($(abspath $(VPY)) -c 'import os, sysconfig as c; print(os.path.join(c.get_config_var("LIBDIR"), c.get_config_var("LDLIBRARY")))')" \
	DREV_FUZZ_ONNXRUNTIME="$$($(abspath $(VPY)) -c 'from korvo_duckdb.model_connection import _resolve_onnxruntime_lib_path as p; print(p() or "")')" \
	DREV_HIGHS_LIBRARY="$(abspath build/release/extension/drev/libhighs.so.1)"

sanitize: asan-build venv
	cd build/asan && $(FUZZ_ENV) ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0:hard_rss_limit_mb=6144 \
		UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$(abspath drev/tests/lsan_suppressions.txt) \
		ctest --output-on-failure -j $(JOBS)

lint: venv
	$(VENV)/bin/ruff check korvo_duckdb tests bench examples
	$(VENV)/bin/ruff format --check korvo_duckdb tests bench examples

# The public surface as a user's type checker sees it: tests/typing holds calls
# it must accept and calls it must refuse (see [tool.mypy] in pyproject.toml).
typecheck: venv
	$(VENV)/bin/mypy

# The package is byte-compiled once first: each test worker and each fresh
# interpreter a test starts would otherwise compile it again wherever bytecode is
# not written on import (PYTHONDONTWRITEBYTECODE).
python-test: ext
	$(VPY) -m compileall -q korvo_duckdb >/dev/null
	$(VPY) -m pytest -q -n $(PYTEST_JOBS)

# What a user's `pip install .` does, from a copy of the tracked files: the wheel
# built with build isolation in a clean environment, installed in another at the
# bottom of the pandas and NumPy ranges the package declares, and the smoke test
# run there, outside the checkout (about four minutes on two cores).
WHEEL_CHECK := build/wheel-check
wheel-check:
	rm -rf $(WHEEL_CHECK) && mkdir -p $(WHEEL_CHECK)/src
	git ls-files -z | tar --null -T - -c | tar -x -C $(WHEEL_CHECK)/src
	$(PYTHON) -m venv $(WHEEL_CHECK)/build-env
	$(NO_JOBSERVER) CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(WHEEL_CHECK)/build-env/bin/pip wheel \
		--quiet --disable-pip-version-check --no-deps -w $(WHEEL_CHECK)/dist $(WHEEL_CHECK)/src
	$(PYTHON) -m venv $(WHEEL_CHECK)/use-env
	$(WHEEL_CHECK)/use-env/bin/pip install --quiet --disable-pip-version-check \
		"$$(ls $(WHEEL_CHECK)/dist/*.whl)[embeddings]" pandas==3.0.0 numpy==2.0.2
	@# The extra's pinned torch and nothing of CUDA: an open torch would bring the
	@# CUDA build and its nvidia-* packages.
	@if $(WHEEL_CHECK)/use-env/bin/pip list --format=freeze | grep -i '^nvidia-'; then \
		echo "wheel check failed: the embeddings extra brought the CUDA packages above"; exit 1; fi
	cd $(WHEEL_CHECK) && use-env/bin/python -c "import sentence_transformers, torch; print('embeddings extra: torch', torch.__version__)"
	cd $(WHEEL_CHECK) && use-env/bin/python $(abspath tests/installed/smoke.py)

# The peers timed beside the engine come from the `bench` extra; linopy is in no
# other extra, so it is installed here on first use rather than by every set-up.
bench: bench-peers
	$(VPY) bench/engine_core.py
	$(VPY) bench/prescriptive.py --quick

# The TabICL extension the tabular reasoner calls is not built from this
# repository; its loader's message names this target, which says where a build
# of it is looked for.
anofox_tabfm:
	@echo "The anofox_tabfm extension is not built from this repository. The loader looks for a"
	@echo "build of it for DuckDB 2.0.1 as anofox_tabfm.duckdb_extension beside the installed package,"
	@echo "then at third_party/anofox_tabfm_extension/ in the repository, then installs it from"
	@echo "DuckDB's community extension repository (network access needed)."
	@exit 1

bench-peers: ext
	$(VPY) -c "import highspy, igraph, linopy, networkx, scipy" 2>/dev/null || \
		$(VPY) -m pip install --quiet --disable-pip-version-check --no-build-isolation \
			-c dev-constraints.txt -e '.[test,bench]'

# The quick benches run again and their figures written into bench/README.md and
# the README's headline table (bench/refresh_figures.py names the others).
bench-figures: bench-peers
	$(VPY) bench/refresh_figures.py --quick

clean:
	rm -rf build $(VENV)
