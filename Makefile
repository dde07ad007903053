# Thin wrapper over CMake presets: `make run` and `make test` are all a newcomer needs.
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure --timeout 300

.PHONY: run test deps test-deps build-tally build-release build-asan build-tsan build-clang-tsa \
        lint test-release test-asan test-tsan db docs clean bench bench-postgres fuzz soak \
        fresh-check run-postgres cluster-check

run: deps build-tally db
	./build/release/tally

test: test-deps build-release build-asan build-tsan build-clang-tsa
	$(MAKE) --no-print-directory lint test-release test-asan test-tsan

deps:
	@scripts/install-deps.sh

test-deps:
	@scripts/install-deps.sh scripts/packages.txt scripts/packages-test.txt

# The server alone: with the tests off, configuring needs no GoogleTest.
build-tally:
	cmake --preset release -DBUILD_TESTING=OFF >/dev/null
	cmake --build build/release -j $(JOBS) --target tally

build-release:
	cmake --preset release -DBUILD_TESTING=ON >/dev/null
	cmake --build build/release -j $(JOBS)

build-asan:
	cmake --preset asan >/dev/null
	cmake --build build/asan -j $(JOBS)

# ThreadSanitizer builds only the tests labelled "concurrency" (see tests/CMakeLists.txt).
build-tsan:
	cmake --preset tsan >/dev/null
	cmake --build build/tsan -j $(JOBS) --target concurrency_tests

# Clang's thread-safety analysis checks the locking annotations as tally and its libraries
# build, the PostgreSQL store's among them; any finding fails the build. Nothing runs from
# this tree.
build-clang-tsa:
	cmake --preset clang-tsa >/dev/null
	cmake --build build/clang-tsa -j $(JOBS) --target tally tally_store_postgres

# clang-format and clang-tidy over the tree; clang-tidy reads build/release's compile commands.
lint: build-release
	JOBS=$(JOBS) scripts/lint.sh build/release

test-release:
	cd build/release && ctest -j $(JOBS) $(CTEST_FLAGS)

test-asan:
	cd build/asan && ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j $(JOBS) $(CTEST_FLAGS)

# Any ThreadSanitizer report ends its test with status 66, which fails it.
test-tsan:
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
	  ctest -L concurrency -j $(JOBS) $(CTEST_FLAGS)

# A private PostgreSQL server with the schema and the demo rows, its data kept for the next
# run in the place it prints, and tally on it on localhost:8080; Ctrl-C stops both.
run-postgres: deps build-tally
	@scripts/run-postgres.sh

# Creates the demo database, only when none is there: tally itself never creates tables.
db:
	@scripts/make-demo-db.sh database/data.db

# The API reference as one self-contained page that renders offline.
docs: test-deps
	@scripts/build-api-page.sh docs/api.html

# Loopback load runs against this machine's ceilings and, on a private PostgreSQL server, beside
# a Node.js cluster; rewrites docs/benchmarks.md.
bench: test-deps build-release
	@scripts/install-deps.sh scripts/packages-bench.txt
	bench/run.sh

# The PostgreSQL part alone; rewrites only its section of docs/benchmarks.md.
bench-postgres: test-deps
	@scripts/install-deps.sh scripts/packages-bench.txt
	BENCH_PARTS=postgres bench/run.sh

# Coverage-guided fuzzing of the parsers for a bounded time.
fuzz: test-deps
	@scripts/install-deps.sh scripts/packages-fuzz.txt
	tests/fuzz/run.sh

# Load with faults injected, with exact accounting; rewrites docs/reliability.md.
soak: test-deps build-release
	@scripts/install-deps.sh scripts/packages-bench.txt
	tests/soak/run.sh

# README's two commands on a bare Debian 12 chroot, from a fresh clone of the committed HEAD.
fresh-check:
	@scripts/fresh-check.sh

# The replicated cluster of deploy/cluster/ in network namespaces, under load and real faults;
# installs what it needs, builds the server and writes its table into docs/reliability.md.
cluster-check:
	@JOBS=$(JOBS) scripts/cluster-check.sh

clean:
	rm -rf build
