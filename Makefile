# The front door. `make test` installs what is missing, builds and runs every
# test; `make run ARGS='…'` builds and starts vesk; `make install` puts the
# stripped binary in $(PREFIX)/bin; `make fuzz` builds the libFuzzer harnesses
# of fuzz/ with clang 16 (installed then, and only then).
.PHONY: all deps build test run install asan debug bench fuzz clean

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

test: build
	@ctest --preset default -j $(JOBS)

run: build
	@./build/vesk $(ARGS)

# The optimised build without its debug information, which is most of the file.
install: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target vesk
	@install -D -s -m 0755 build/vesk "$(DESTDIR)$(PREFIX)/bin/vesk"

debug: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)
	@ctest --preset debug -j $(JOBS)

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

fuzz:
	@scripts/install-deps --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

bench: build
	@cmake --build --preset default -j $(JOBS) --target benches
	@set -e; for b in build/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$(basename $$b)"; "$$b"; done

clean:
	@rm -rf build build-debug build-asan build-fuzz
