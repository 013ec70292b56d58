# Torvalen: `make run` builds and starts the agent, `make test` builds and runs the whole suite
# (normal build, then AddressSanitizer + UndefinedBehaviorSanitizer). Both install missing
# Debian packages first.

BUILD_PACKAGES := cmake ninja-build g++ pkg-config qt6-base-dev qt6-svg-dev fonts-liberation libgtest-dev \
                  libsmbclient-dev libssl-dev libcrypt-dev libavahi-client-dev
TEST_PACKAGES := python3-aiosmtpd samba smbclient iproute2 procps curl prometheus openssl avahi-daemon dbus-daemon \
                 chromium chromium-driver python3-selenium \
                 squashfs-tools e2fsprogs util-linux
FUZZ_PACKAGES := clang libclang-rt-14-dev
# `make package`: CPack's dependency lookup (dpkg-shlibdeps, file) and lintian.
PACKAGE_PACKAGES := dpkg-dev file lintian
# `make systemd-check`: a Debian root booted under systemd in a container.
SYSTEMD_CHECK_PACKAGES := debootstrap systemd-container openssl curl
DEB_NAME := torvalen_3.5.5-1_amd64.deb
# Seconds each fuzz target runs in `make test` (a smoke run on the seed corpus).
FUZZ_SECONDS ?= 5
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: run test deps test-deps build build-asan check-default check-asan fuzz check-fuzz bench \
	screenshots format clean package systemd-check

# Installs the Debian packages of $(1) that are not installed yet.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call install_missing,$(BUILD_PACKAGES))

test-deps: deps
	$(call install_missing,$(TEST_PACKAGES))

build: deps
	cmake --preset default
	cmake --build --preset default

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan

run: deps
	cmake --preset default
	cmake --build --preset default --target torvalen torvalen-smb
	./scripts/run-agent.sh build/default

check-default: build
	ctest --preset default

check-asan: build-asan
	ctest --preset asan

# libFuzzer harnesses (fuzz/), built with clang; `make check-fuzz` runs each for FUZZ_SECONDS.
fuzz: deps
	$(call install_missing,$(FUZZ_PACKAGES))
	cmake --preset fuzz
	cmake --build --preset fuzz

check-fuzz: fuzz
	./fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# The stages run in this order, the first failure ends the run, and their times are printed.
test: test-deps
	@./scripts/stages.sh "$(MAKE) --no-print-directory" check-default systemd-check check-asan check-fuzz

# Makes the Debian package from the build in $(1) and checks it with lintian (errors and
# warnings fail; no tag is overridden), and that no file of it names the source or build folder
# (`strings` on each): an installed program finds its helpers and module only where the package
# puts them, and carries no path of the machine that built it.
define make_deb
	$(call install_missing,$(PACKAGE_PACKAGES))
	cd $(1) && cpack -G DEB
	lintian --fail-on error,warning --info $(1)/$(DEB_NAME)
	@tree=$$(mktemp -d) && dpkg-deb -x $(1)/$(DEB_NAME) $$tree && named="" && \
	for f in $$(find $$tree -type f); do \
	  strings -a "$$f" | grep -qF -e "$(CURDIR)" -e "$(abspath $(1))" && named="$$named $${f#$$tree}"; \
	done; rm -rf $$tree; \
	if [ -n "$$named" ]; then echo "package files that name the build folder:$$named"; exit 1; fi; \
	echo "strings: no file of the package names $(CURDIR) or $(abspath $(1))"
endef

# The Debian package build/package/$(DEB_NAME) (a build without the tests).
package: deps
	cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVALEN_TESTS=OFF
	cmake --build build/package
	$(call make_deb,build/package)

# Makes the package from the default build, installs it in a Debian 12 root booted under systemd
# and drives the service there. Exit code 77 of the script is a skip with its reason printed
# (no systemd can boot in a container on this machine).
systemd-check: build
	$(call make_deb,build/default)
	$(call install_missing,$(SYSTEMD_CHECK_PACKAGES))
	./scripts/systemd-check.sh build/default/$(DEB_NAME) \
		build/default/tests/support/torvalen_service_tool || [ $$? = 77 ]

bench: build test-deps
	$(call install_missing,wrk nginx-light monit prometheus-node-exporter)
	cmake --build --preset default --target benchmarks
	./bench/run-all.sh build/default

# Pictures of the windows (offscreen, 96 dpi) into build/screenshots/.
screenshots: deps
	cmake --preset default
	cmake --build --preset default --target screenshots

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
