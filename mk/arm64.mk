# 64-bit Arm: a cross build with Debian's cross compiler and the arm64 -dev packages (multiarch), the
# end-to-end suite run on that binary under the user-mode emulator, and Debian packages of qor-pkg.
#   make build-arm64     $(ARM64_BUILD)/qor-pkg, an aarch64 ELF (only the tool: no tests, no tools)
#   make test-arm64      the end-to-end suite, x86-64 test binary of $(BUILD), against that binary
#   make deb             $(DIST)/qor-pkg_<version>_amd64.deb and _arm64.deb
#   make deb-native      $(DIST)/qor-pkg_<version>_<this machine's architecture>.deb alone, from a tree
#                        of its own ($(DEB_BUILD): the tool and its manual page, nothing else); no
#                        cross compiler needed. The same bytes as make deb's package of that
#                        architecture (packaging/repro-check builds it the same way)
#   make deb-check       checks them (packaging/deb-check): contents, Depends against the symbols the
#                        binaries bind, lintian --pedantic, the amd64 one installed with dpkg in the
#                        sandbox and with apt on a new Debian root, a rebuild elsewhere byte for byte,
#                        the README's commands run as written
ARM64_BUILD ?= build-arm64
DEB_BUILD ?= build-deb
DIST ?= dist
QEMU_AARCH64 ?= /usr/bin/qemu-aarch64-static

# Build-machine programs (native), and the arm64 libraries to link.
ARM64_TOOLS := g++-aarch64-linux-gnu qemu-user-static file dpkg-dev
# simdjson is built in from its source (third_party/fetch-simdjson), for either machine alike.
ARM64_LIBS := libcurl4-openssl-dev libssl-dev libzip-dev libutf8proc-dev libfmt-dev

.PHONY: deps-arm64 build-arm64 test-arm64 deb deb-native deb-check

deps-arm64: deps
	@mk/apt-need native $(ARM64_TOOLS)
	@mk/apt-need arm64 $(ARM64_LIBS)

$(ARM64_BUILD)/build.ninja: CMakeLists.txt cmake/toolchain-aarch64.cmake | deps-arm64
	cmake -S . -B $(ARM64_BUILD) -G Ninja --toolchain cmake/toolchain-aarch64.cmake $(CMAKE_FLAGS) \
		-DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON

build-arm64: $(ARM64_BUILD)/build.ninja
	ninja -C $(ARM64_BUILD) -j$(JOBS) qor-deb-files
	@file -L $(ARM64_BUILD)/qor-pkg | grep -q 'ELF 64-bit LSB .*ARM aarch64' || \
		{ echo "build-arm64: $(ARM64_BUILD)/qor-pkg is not an aarch64 ELF" >&2; exit 1; }

# The test binary stays x86-64; only the tool under test is the aarch64 one.
test-arm64: build-arm64 build
	ninja -C $(BUILD) -j$(JOBS) qor-e2e
	packaging/test-arm64 $(BUILD) $(ARM64_BUILD) $(QEMU_AARCH64) $(JOBS)

# Dated by the commit (cpack reads it from git): the same commit packs to the same bytes.
deb: build build-arm64
	rm -rf $(DIST) && mkdir -p $(DIST)
	packaging/pack $(BUILD) $(DIST)
	packaging/pack $(ARM64_BUILD) $(DIST)

# Only what the package holds is built (qor-deb-files), and cpack builds nothing more.
$(DEB_BUILD)/build.ninja: CMakeLists.txt | deps-tool
	cmake -S . -B $(DEB_BUILD) -G Ninja $(CMAKE_FLAGS) -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF \
		-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON

deb-native: $(DEB_BUILD)/build.ninja
	ninja -C $(DEB_BUILD) -j$(JOBS) qor-deb-files
	mkdir -p $(DIST)
	packaging/pack $(DEB_BUILD) $(DIST)

# lintian, logrotate (the log rotation is tried), mmdebstrap (the new Debian root).
deb-check: deb
	@mk/apt-need native lintian logrotate mmdebstrap
	JOBS=$(JOBS) packaging/deb-check $(DIST) $(BUILD)
