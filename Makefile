# Front door. `make` builds everything (Release) into build/, `make test` runs
# every test, `make demo` runs the Halyard deliverable end to end. Both first
# install the Debian packages they need (scripts/install-deps.sh; skipped with
# NESTBOX_SKIP_DEPS=1).
#
# `make sanitize` builds and tests everything with ASan and UBSan in
# build/asan; `make fuzz` runs each libFuzzer target for FUZZ_SECONDS from its
# seed corpus, built with clang in build/fuzz.

BUILD_DIR ?= build
SANITIZE_DIR ?= build/asan
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

.PHONY: all configure deps test demo bench sanitize fuzz install clean

all: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure:
	@test -f $(BUILD_DIR)/build.ninja || cmake --preset release

deps:
ifeq ($(NESTBOX_SKIP_DEPS),)
	@scripts/install-deps.sh
endif

test: deps all
	cd $(BUILD_DIR) && LC_ALL=C ctest --output-on-failure --no-tests=error -j $(JOBS)

demo: deps all
	@scripts/demo.sh $(BUILD_DIR)

bench: all
	@bench/run.sh $(BUILD_DIR)

# Stops at the first report, wherever it comes from, even in a child process.
sanitize: deps
	@test -f $(SANITIZE_DIR)/build.ninja || cmake --preset asan
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && LC_ALL=C \
	  ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure --no-tests=error -j $(JOBS)

fuzz: deps
	@test -f $(FUZZ_DIR)/build.ninja || cmake --preset fuzz
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR)
