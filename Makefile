# Front door of the build: configures CMake with Ninja under build/.
#   make            bring in what the build needs, build the programs into
#                   build/bin and show them working
#   make check      bring in what the tests need, build and run every test
#   make install    install programs and manual pages under PREFIX (and
#                   DESTDIR), recording them there for uninstall
#   make uninstall  remove what make install installed under PREFIX (and
#                   DESTDIR); needs no build tree
#   make deb        build the Debian package of the kit in build/
#                   (bordex-kit_VERSION-1_ARCH.deb), installing under /usr
#   make clean      remove the build tree

BUILD     ?= build
PREFIX    ?= /usr/local
BUILDTYPE ?= Release
CMAKE     ?= cmake
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all prerequisites programs demo check install uninstall deb clean

all: programs demo

prerequisites:
	@sh scripts/prerequisites.sh build

$(BUILD)/build.ninja:
	@sh scripts/prerequisites.sh build
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILDTYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

programs: prerequisites $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) --target rowsift bordex bordexpm bordexsel

demo: programs
	@sh docs/demo.sh $(BUILD)/bin

# Configures again so that tests left out for want of GoogleTest come in
# once it is there; ctest fails when it finds no test at all.  The tests
# never see the user's display: those that need X start their own.
check:
	@sh scripts/prerequisites.sh check
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILDTYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build $(BUILD)
	cd $(BUILD) && env -u DISPLAY -u WAYLAND_DISPLAY ctest --output-on-failure --no-tests=error -j$(JOBS)

# The install records what it wrote in PREFIX/share/bordex-kit (see
# scripts/install-manifest.cmake), where uninstall finds it.  A relative
# PREFIX or DESTDIR counts from here.
install: programs
	DESTDIR="$(abspath $(DESTDIR))" $(CMAKE) --install $(BUILD) --prefix "$(abspath $(PREFIX))"

uninstall:
	@sh scripts/uninstall.sh "$(abspath $(DESTDIR))$(abspath $(PREFIX))"

# CPack's DEB generator in the build tree (packaging/deb/): the package of an
# earlier version goes first, so the build tree holds exactly one.
deb: programs
	@sh scripts/prerequisites.sh deb
	rm -f $(BUILD)/bordex-kit_*.deb
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
