# The two ways in: `make demo` opens the installer against a local demo server, `make test` runs
# every test. Both install what is missing first.

JOBS ?= $(shell nproc)
# Warnings are errors in CI.
WERROR := $(if $(CI),ON,OFF)
CONFIGURE = cmake -S . -DINSTALLER_WERROR=$(WERROR)

# Seconds per fuzz target for `make fuzz`; `make test` gives each 30.
FUZZ_SECONDS ?= 600

.PHONY: all deps build run test stage-times test-plain test-asan test-tsan test-fuzz fuzz fuzz-build demo \
	package bench format clean

all: build

deps:
	@$(STAGE) "install packages" bash scripts/install-deps.sh

build: deps
	$(CONFIGURE) -B build
	cmake --build build -j$(JOBS)

# The shipped program, talking to the built-in distribution server.
run: build
	./build/programm-installer

# `make test` notes the wall time of each stage here and prints them at its end. Only `make test`
# sets it; other targets, and the `make demo` that a test runs, note nothing.
test: export STAGE_LOG := $(CURDIR)/.stage-times
STAGE = bash scripts/stage.sh "$$STAGE_LOG"

test: stage-times deps test-plain test-asan test-tsan test-fuzz
	@bash scripts/stage.sh --report "$$STAGE_LOG"
	@echo "All test runs passed (plain with the demo, ASan+UBSan, TSan, fuzzing)."

stage-times:
	@rm -f "$$STAGE_LOG"

# The demo's tests (label demo) run `make demo` and scripts/screenshot.sh as a user would.
test-plain:
	$(CONFIGURE) -B build
	$(STAGE) "build plain" cmake --build build -j$(JOBS)
	$(STAGE) "tests plain, demo" ctest --test-dir build --output-on-failure -j$(JOBS)
	@echo "Long lists, without and with an accessibility bus:"; cat build/long-list-figures.txt

test-asan:
	$(CONFIGURE) -B build-asan -DINSTALLER_SANITIZE=address
	$(STAGE) "build ASan+UBSan" cmake --build build-asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	$(STAGE) "tests ASan+UBSan" ctest --test-dir build-asan --output-on-failure -j$(JOBS)

# Headless: Mesa's GL drivers are not TSan-clean, and only the shared state crosses threads.
test-tsan:
	$(CONFIGURE) -B build-tsan -DINSTALLER_SANITIZE=thread -DINSTALLER_WITH_WINDOW=OFF
	$(STAGE) "build TSan" cmake --build build-tsan -j$(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	$(STAGE) "tests TSan" ctest --test-dir build-tsan --output-on-failure -L tsan -j$(JOBS)

# libFuzzer needs clang; the core is built with its coverage hooks, ASan and UBSan.
fuzz-build:
	CC=clang-14 CXX=clang++-14 $(CONFIGURE) -B build-fuzz -DINSTALLER_FUZZ=ON
	$(STAGE) "build fuzz" cmake --build build-fuzz -j$(JOBS)

# Each fuzz target for a bounded time on a copy of its seeds, one per core; any crash fails.
test-fuzz: fuzz-build
	$(STAGE) "fuzzing" env FUZZ_JOBS=$(JOBS) bash scripts/fuzz.sh 30

fuzz: deps fuzz-build
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

# The installer against a local demo server, installing into build-demo/home/Bastelbox.
demo: deps
	bash scripts/demo.sh

# The Debian package of the shipped program, in build-package/, checked by lintian.
# CMAKE_ARGS='-DINSTALLER_BASE_URL=...' sets the distribution server; VERSION=0.2.0 the version
# (empty: the project's, also after an earlier run with VERSION set).
package: deps
	deb=$$(bash scripts/build-package.sh build-package -DINSTALLER_WERROR=$(WERROR) \
		"-DINSTALLER_VERSION=$(VERSION)" $(CMAKE_ARGS)) && \
	echo "$$deb" && lintian --info "$$deb"

# The installer's job next to curl against a local nginx, and a delta update next to the whole
# download: figures, not a test.
bench: deps
	$(CONFIGURE) -B build
	cmake --build build -j$(JOBS) --target nginx_bench delta_bench
	./build/bench/nginx_bench $(RUNS)
	./build/bench/delta_bench

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build build-asan build-tsan build-fuzz build-demo build-package
