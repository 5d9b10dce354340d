# make test: install what is missing, build with sanitizers, run every test.
# make demo: install, build, and show the tool working against real servers.
# make install [PREFIX=/usr/local] [DESTDIR=...]: the release build installed.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
INSTALL_FROM ?= build/release
# A test that fails is run once more before the run fails: the interop tests
# start real servers on ports of a shared machine, where another program may
# take a port between its choice and the server's bind. A test that fails
# twice fails the run; each failure is still printed. CTEST_REPEAT= turns it off.
CTEST_REPEAT ?= --repeat until-pass:2
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps build test test-asan test-tsan demo fuzz fuzz-build valgrind clean install install-only

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS)

test-asan: deps
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DBRIMLET_SANITIZE=address,undefined
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_REPEAT)

# The threaded network code again under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DBRIMLET_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -L threaded $(CTEST_REPEAT)

test: test-asan test-tsan

# The parsers under libFuzzer (clang, ASan, UBSan): each target runs for
# FUZZ_SECONDS from its seed corpus in fuzz/corpus/; fails on any finding.
FUZZ_SECONDS ?= 60
fuzz-build: deps
	cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DBRIMLET_FUZZ=ON -DBRIMLET_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS)

# Memcheck over the end-to-end tests of one client per protocol (not in CI:
# it takes a few minutes).
valgrind: deps
	cmake -S . -B build/valgrind $(GEN) -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/valgrind -j $(JOBS)
	scripts/run-valgrind.sh build/valgrind

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz.sh build/fuzz

install: build
	$(MAKE) install-only INSTALL_FROM=build/release

# Installs a build that exists already (INSTALL_FROM=build/asan ...).
install-only:
	DESTDIR="$(DESTDIR)" cmake --install "$(INSTALL_FROM)" --prefix "$(PREFIX)"

demo: build
	scripts/demo.sh build/release/src/brimlet

clean:
	rm -rf build
