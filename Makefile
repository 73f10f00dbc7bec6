# The two commands of the README: `make run` and `make test`. Everything else is a step of theirs.
CMAKE ?= cmake
ARGS ?=

.PHONY: deps deps-test release debug run test unit integration bench clean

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

# Builds and runs the program; without a display it runs headless (the print bridge).
run: release
	./build/release/src/app/korvel-pos $(ARGS)

# Builds (with AddressSanitizer and UBSan) and runs every test level.
test: debug
	ctest --preset debug -j2

unit: debug
	ctest --preset debug -j2 -L unit

integration: debug
	ctest --preset debug -L integration

bench: release
	bench/run

clean:
	rm -rf build
