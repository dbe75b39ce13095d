# Front door: every target installs and builds only what it needs, so any of them works as the first
# command on a fresh machine (Debian bookworm, as root, the Debian archive reachable).
SHELL := /bin/bash
.DEFAULT_GOAL := help
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DQOR_WERROR=ON

# Debian packages, native architecture, by what needs them (mk/apt-need checks each for its own
# architecture: another architecture's copy of a library does not count). Every tree compiles
# through ccache (cmake/Ccache.cmake).
DEBS_TOOL := build-essential cmake ninja-build pkg-config dpkg-dev scdoc gzip ccache \
	libcurl4-openssl-dev libssl-dev libsimdjson-dev libzip-dev libutf8proc-dev libfmt-dev
# The local package center and what the demo runs beside the tool.
DEBS_DEMO := libcpp-httplib-dev gnupg tar util-linux bsdutils iproute2 procps ca-certificates
DEBS_TEST := libgtest-dev libgmock-dev clang-format sudo zip unzip openssl curl man-db groff-base \
	bash-completion strace logrotate
DEBS_BENCH := hyperfine jq curl unzip python3

.PHONY: help deps deps-tool deps-demo deps-bench tool demo-build build build-asan demo unit test test-plain \
	test-asan bench clean

help:
	@echo "make demo     the main job end to end against a local package center (installs and builds what it needs)"
	@echo "make test     every test, plainly and under the sanitizers (all but the unit tests in a sandbox)"
	@echo "make unit     the unit tests alone, in seconds, as an ordinary user outside the sandbox"
	@echo "make format-check    every tracked C++ source as clang-format lays it out"
	@echo "make deps     the Debian packages for the build, the demo and the tests"
	@echo "make tool     only the tool and its manual page (for packagers and building from source)"
	@echo "make bench    side-by-side measurements"
	@echo "make fuzz     libFuzzer targets (FUZZ_TIME seconds each)"
	@echo "make build-arm64, test-arm64, deb, deb-check    the aarch64 build, its tests, the packages and their checks"
	@echo "make deb-native    the Debian package for this machine alone (no cross compiler)"
	@echo "make fresh-check    make demo and make test in a new minimal Debian root"

# Fragments (mk/*.mk) add their own targets.
-include $(sort $(wildcard mk/*.mk))

deps-tool:
	@mk/apt-need native $(DEBS_TOOL)
	@third_party/fetch-simdjson

deps-demo:
	@mk/apt-need native $(DEBS_TOOL) $(DEBS_DEMO)
	@third_party/fetch-simdjson

deps:
	@mk/apt-need native $(DEBS_TOOL) $(DEBS_DEMO) $(DEBS_TEST)
	@third_party/fetch-simdjson

deps-bench: deps
	@mk/apt-need native $(DEBS_BENCH)

# configure DIR LEVEL [FLAGS]: configures DIR for LEVEL: tool (the tool alone), demo (and the local
# package center) or test (everything). A tree is configured again only when it lacks what LEVEL
# needs, never to take anything away: a smaller target just builds fewer of its targets.
configure = if [[ ! -f $(1)/build.ninja ]] || \
		{ [[ $(2) != tool ]] && ! grep -q '^build tools/qor-pkg-center:' $(1)/build.ninja; } || \
		{ [[ $(2) == test ]] && ! grep -qx 'QOR_BUILD_TESTS:BOOL=ON' $(1)/CMakeCache.txt; }; then \
		tests=$(if $(filter test,$(2)),ON,OFF); \
		cmake -S . -B $(1) -G Ninja $(CMAKE_FLAGS) -DQOR_BUILD_TESTS=$$tests -DQOR_BUILD_BENCH=$$tests $(3); fi

# Only the tool (and its manual page).
tool: deps-tool
	@$(call configure,$(BUILD),tool)
	ninja -C $(BUILD) -j$(JOBS) qor-pkg qor-pkg-man

demo-build: deps-demo
	@$(call configure,$(BUILD),demo)
	ninja -C $(BUILD) -j$(JOBS) qor-pkg qor-pkg-center

build: deps
	@$(call configure,$(BUILD),test)
	ninja -C $(BUILD) -j$(JOBS)

# The sanitized tree builds what runs sanitized: the tool, the local package center (the demo runs
# it) and the tests that call the code in their own process (unit, system). The end-to-end and soak
# binaries only drive the tool: the plain tree's run against the sanitized tool (test-asan).
ASAN_TARGETS := qor-pkg qor-pkg-man qor-pkg-center qor-unit qor-system
build-asan: deps
	@$(call configure,$(ASAN_BUILD),test,-DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=ON -DQOR_BUILD_BENCH=OFF)
	ninja -C $(ASAN_BUILD) -j$(JOBS) $(ASAN_TARGETS)

# The main job end to end against a local package center, inside a throw-away copy of the machine.
demo: demo-build
	tests/support/sandbox demo/demo.sh $(BUILD)

# The unit tests build and run on their own: as an ordinary user (nobody, when run by root), outside
# the sandbox, with the tool's fixed places below a temporary directory of their own.
# A built tree has its packages already: only a new one checks them.
unit: $(if $(wildcard $(BUILD)/build.ninja),,deps)
	@$(call configure,$(BUILD),test)
	ninja -C $(BUILD) -j$(JOBS) qor-unit
	tests/support/as-user $(BUILD)/tests/qor-unit

# The unit tests run as an ordinary user; every other test in a sandbox of its own
# (tests/support/sandbox): the machine's paths stay untouched.
test-plain: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-asan: build-asan build
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest -j$(JOBS) -L '^(unit|system|demo)$$' --output-on-failure
	$(SANITIZER_ENV) tests/support/suite-against $(BUILD) $(ASAN_BUILD)/qor-pkg $(ASAN_BUILD)/against-plain \
		$(JOBS) qor-e2e qor-soak

test: test-plain test-asan

# Side-by-side measurements, each in the sandbox; prints ratios. The tool measured is $(BUILD)/qor-pkg
# (built as by make tool); bench/run only reads $(BUILD) and builds its own programs beside it, in
# $(BUILD)-bench. QOR_BENCH_BEFORE=PATH puts a second qor-pkg beside it: before/after columns.
bench: deps-bench tool
	QOR_BENCH_JOBS=$(JOBS) bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(ASAN_BUILD) $(DEB_BUILD)
