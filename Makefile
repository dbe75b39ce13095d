# Front door: every target does its own prerequisites, so any of them works as the first command.
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DQOR_WERROR=ON

DEBS := build-essential cmake ninja-build pkg-config clang-format \
	libcurl4-openssl-dev libssl-dev libsimdjson-dev libzip-dev libutf8proc-dev libfmt-dev \
	libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev \
	hyperfine jq sudo gnupg dpkg-dev util-linux iproute2 procps zip unzip openssl curl ca-certificates \
	scdoc man-db groff-base bash-completion

.PHONY: deps build build-asan demo test test-plain test-asan bench clean

# Fragments (mk/*.mk) add their own targets, packages (DEBS +=) and set-up steps (DEPS_EXTRA +=).
DEPS_EXTRA :=
-include $(sort $(wildcard mk/*.mk))

deps: $(DEPS_EXTRA)
	@missing=$$(for p in $(DEBS); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	else echo "deps: all installed"; fi
	@third_party/fetch-simdjson

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

$(ASAN_BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=ON

build: $(BUILD)/build.ninja
	ninja -C $(BUILD) -j$(JOBS)

build-asan: $(ASAN_BUILD)/build.ninja
	ninja -C $(ASAN_BUILD) -j$(JOBS)

# The main job end to end against a local package center, inside a throw-away copy of the machine.
demo: build
	tests/support/sandbox demo/demo.sh $(BUILD)

# Every test runs in a sandbox of its own (tests/support/sandbox): the machine's paths stay untouched.
test-plain: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest -j$(JOBS) --output-on-failure

test: test-plain test-asan

# Side-by-side measurements, each in the sandbox; prints ratios.
bench: build
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
