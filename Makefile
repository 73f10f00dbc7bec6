# The two commands of the README: `make run` and `make test`. Everything else is a step of theirs.
CMAKE ?= cmake
ARGS ?=
FUZZ_SECONDS ?= 60
# The short fuzz runs of `make test`.
TEST_FUZZ_SECONDS ?= 20
CLANG_FORMAT ?= clang-format-14
# Compile jobs of each build tree; empty: Ninja's own choice (the machine's cores and two).
BUILD_JOBS ?=
BUILD = $(CMAKE) --build $(if $(BUILD_JOBS),-j$(BUILD_JOBS))
# The C and C++ sources that .clang-format describes.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp' '*.h' '*.c' '*.cc' 2>/dev/null)

.PHONY: format format-check deps deps-test release debug fuzz-build windows windows-debug windows-release builds run test windows-test package package-test unit integration fuzz bench clean

deps:
	scripts/install-deps

# After deps, so that two package installs never run at once.
deps-test: | deps
	scripts/install-deps --tests

release: deps
	$(CMAKE) --preset release >/dev/null
	NINJA_STATUS="[release %f/%t] " $(BUILD) --preset release

debug: deps-test
	$(CMAKE) --preset debug >/dev/null
	NINJA_STATUS="[debug %f/%t] " $(BUILD) --preset debug

# The libFuzzer targets (clang 16, AddressSanitizer + UBSan).
fuzz-build: deps-test
	$(CMAKE) --preset fuzz >/dev/null
	NINJA_STATUS="[fuzz %f/%t] " $(BUILD) --preset fuzz

# Builds and runs the program; without a display it runs headless (the print bridge).
run: release
	./build/release/src/app/korvel-pos $(ARGS)

# The Windows program cross-compiled with mingw-w64: build/mingw/src/app/korvel-pos.exe (Debug, with the
# tests) and the shipped build/mingw-release/src/app/korvel-pos.exe (optimised, stripped) with its installer.
windows: windows-debug windows-release

windows-debug: deps-test
	$(CMAKE) --preset mingw >/dev/null
	NINJA_STATUS="[mingw %f/%t] " $(BUILD) --preset mingw

windows-release: deps-test
	$(CMAKE) --preset mingw-release >/dev/null
	NINJA_STATUS="[mingw-release %f/%t] " $(BUILD) --preset mingw-release

# Rewrites the sources in the project's style (.clang-format).
format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

# Fails on any source that `make format` would change.
format-check: deps-test
	@echo "$(CLANG_FORMAT) --dry-run --Werror <the C and C++ sources>"
	@$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)

# Checks the sources' format, builds everything (the tests with AddressSanitizer and UBSan), then runs
# every test level side by side (scripts/run-test-levels): the unit, integration and end-to-end tests,
# the Windows code under Wine, the .deb package (lint, install, run, remove) and each fuzz target for a
# short time; any failure or fuzz finding fails the run.
test: format-check
	$(MAKE) --no-print-directory -j2 builds BUILD_JOBS=$(or $(BUILD_JOBS),$(shell echo $$(( $$(nproc) / 2 + 1 ))))
	$(MAKE) --no-print-directory package
	scripts/run-test-levels $(TEST_FUZZ_SECONDS)

# The five build trees, longest first; `make -j2 builds` keeps two of them going at once, so that one
# tree's links and configure steps leave no core idle. Each line of progress names its tree.
builds: windows-debug debug windows-release release fuzz-build

# The Debian package build/release/package/korvel-pos_0.1.0_amd64.deb and, beside it, the Windows
# installer build/mingw-release/package/korvel-pos-0.1.0-x64.msi (made by `make windows`).
package: release windows
	$(CMAKE) --build --preset release --target package

package-test: package deps-test
	/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/package

# The Windows tests under Wine, in a prefix of their own (build/mingw/wineprefix): the test executables
# and the integration tests against korvel-pos.exe.
windows-test: windows
	ctest --preset mingw
	ctest --preset mingw-release

unit: debug
	ctest --preset debug -j$(shell nproc) -L unit

integration: debug
	ctest --preset debug -j$(shell nproc) -L integration

# Each fuzz target for FUZZ_SECONDS (make fuzz FUZZ_SECONDS=600).
fuzz: fuzz-build
	scripts/run-fuzzers $(FUZZ_SECONDS)

bench: release
	bench/run

clean:
	rm -rf build
