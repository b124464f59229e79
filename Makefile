# Halvoren Companion: `make run` and `make test` are the whole set-up.
.PHONY: all deps build linux windows test test-linux test-windows test-e2e run bench clean

SHELL := /bin/bash
FILES ?=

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

test: build
	@scripts/run-tests

run: linux
	@scripts/run-companion $(FILES)

bench: build
	@bench/run

clean:
	rm -rf build
