# Halvoren Companion: `make run` and `make test` are the whole set-up.
.PHONY: all deps build linux windows sanitizers fuzz-build fuzz test test-linux test-windows test-e2e run run-deps run-build bench release check-release clean

SHELL := /bin/bash
FILES ?=
FUZZ_SECONDS ?= 60

all: build

deps:
	@scripts/install-deps

build: linux windows

linux: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux

windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows

# The Linux build again under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer; tests/sanitize runs its tests with them.
sanitizers: deps
	cmake --preset linux-asan >/dev/null
	cmake --build --preset linux-asan
	cmake --preset linux-tsan >/dev/null
	cmake --build --preset linux-tsan

# The libFuzzer targets (clang); `make test` runs them over their seed
# corpora, `make fuzz` fuzzes each for FUZZ_SECONDS and prints a summary
# line per target (build/fuzz/runs.log keeps them from run to run).
fuzz-build: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz

fuzz: fuzz-build
	@tests/fuzz/run-suite --fuzz $(FUZZ_SECONDS)

test: build sanitizers fuzz-build
	@scripts/run-tests

# Only what the Linux program needs: its Debian packages (no npm registry, no
# Wine), the companion target alone, a few lines on what is happening. FILES
# goes to the script as it was written, one name per line (README).
run-deps:
	@scripts/install-deps --run

run-build: run-deps
	@scripts/build-companion

run: export HALVOREN_RUN_FILES = $(value FILES)
run: run-build
	@scripts/run-companion

bench: build
	@bench/run

# The release in build/release: both programs, the Linux debug file and
# SHA256SUMS, signed when HALVOREN_SIGN_PKCS12 and HALVOREN_SIGN_PASSWORD_FILE
# are set (scripts/sign-windows).
release: deps
	@scripts/release

# The release again from a copy of the sources elsewhere, compared byte for
# byte, and signed with a throwaway certificate.
check-release: release
	@tests/release/check-release

clean:
	rm -rf build
