# Fuzzing: libFuzzer targets for every reader of outside input (fuzz/), built with clang 16 and
# AddressSanitizer + UndefinedBehaviorSanitizer in their own build tree, each run FUZZ_TIME seconds
# inside the sandbox, JOBS of them at once. Fails on any crash, leak, hang or sanitizer report.
#   make fuzz                  60 s a target
#   make fuzz FUZZ_TIME=600    a longer hunt
#   make fuzz FUZZ_TARGETS="unzip_fuzz records_fuzz"
FUZZ_TIME ?= 60
FUZZ_BUILD ?= build-fuzz
FUZZ_TARGETS ?=
FUZZ_CMAKE_FLAGS ?=

.PHONY: fuzz fuzz-build deps-fuzz

deps-fuzz: deps
	@mk/apt-need native clang-16 libclang-rt-16-dev

$(FUZZ_BUILD)/build.ninja: CMakeLists.txt fuzz/CMakeLists.txt fuzz/cache.cmake | deps-fuzz
	cmake -C fuzz/cache.cmake -S . -B $(FUZZ_BUILD) -G Ninja $(FUZZ_CMAKE_FLAGS)

fuzz-build: $(FUZZ_BUILD)/build.ninja
	ninja -C $(FUZZ_BUILD) -j$(JOBS) fuzz-targets

fuzz: fuzz-build
	FUZZ_JOBS=$(JOBS) fuzz/run $(FUZZ_BUILD) $(FUZZ_TIME) $(FUZZ_TARGETS)
