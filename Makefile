# Thin wrapper over CMake presets: `make run` and `make test` are all a newcomer needs.
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure --timeout 300

.PHONY: run test deps build-release build-asan test-release test-asan db clean

run: deps build-release db
	./build/release/tally

test: deps build-release build-asan
	$(MAKE) --no-print-directory test-release test-asan

deps:
	@scripts/install-deps.sh

build-release:
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)

build-asan:
	cmake --preset asan >/dev/null
	cmake --build build/asan -j $(JOBS)

test-release:
	cd build/release && ctest -j $(JOBS) $(CTEST_FLAGS)

test-asan:
	cd build/asan && ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j $(JOBS) $(CTEST_FLAGS)

# Creates the demo database, only when none is there: tally itself never creates tables.
db:
	@scripts/make-demo-db.sh database/data.db

clean:
	rm -rf build
