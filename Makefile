# The two commands of the README: `make run` and `make test`. Everything else is a step of theirs.
CMAKE ?= cmake
ARGS ?=

.PHONY: deps deps-test release debug windows run test windows-test unit integration bench clean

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

# The Windows platform and auto-start layers, cross-compiled with mingw-w64.
windows: deps-test
	$(CMAKE) --preset mingw >/dev/null
	$(CMAKE) --build --preset mingw

# Builds (with AddressSanitizer and UBSan) and runs every test level, the Windows code under Wine too.
test: debug windows-test
	ctest --preset debug -j2

# The Windows test executables under Wine, in a prefix of their own (build/mingw/wineprefix).
windows-test: windows
	ctest --preset mingw

unit: debug
	ctest --preset debug -j2 -L unit

integration: debug
	ctest --preset debug -L integration

bench: release
	bench/run

clean:
	rm -rf build
