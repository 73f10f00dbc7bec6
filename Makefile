# The two commands of the README: `make run` and `make test`. Everything else is a step of theirs.
CMAKE ?= cmake
ARGS ?=
FUZZ_SECONDS ?= 60
# The short fuzz runs of `make test`.
TEST_FUZZ_SECONDS ?= 20

.PHONY: deps deps-test release debug fuzz-build run test unit integration fuzz bench clean

deps:
	scripts/install-deps

deps-test:
	scripts/install-deps --tests

release: deps
	$(CMAKE) --preset release >/dev/null
	$(CMAKE) --build --preset release

debug: deps-test
	$(CMAKE) --preset debug >/dev/null
	$(CMAKE) --build --preset debug

# The libFuzzer targets (clang 14, AddressSanitizer + UBSan).
fuzz-build: deps-test
	$(CMAKE) --preset fuzz >/dev/null
	$(CMAKE) --build --preset fuzz

# Builds and runs the program; without a display it runs headless (the print bridge).
run: release
	./build/release/src/app/korvel-pos $(ARGS)

# Builds (with AddressSanitizer and UBSan) and runs every test level, then each fuzz
# target for a short time; any failure or fuzz finding fails the run.
test: debug fuzz-build
	ctest --preset debug -j2
	scripts/run-fuzzers $(TEST_FUZZ_SECONDS)

unit: debug
	ctest --preset debug -j2 -L unit

integration: debug
	ctest --preset debug -L integration

# Each fuzz target for FUZZ_SECONDS (make fuzz FUZZ_SECONDS=600).
fuzz: fuzz-build
	scripts/run-fuzzers $(FUZZ_SECONDS)

bench: release
	bench/run

clean:
	rm -rf build
