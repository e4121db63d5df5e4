# Front door of the build: configures CMake with Ninja under build/.
#   make            build the programs into build/bin and show them working
#   make check      build and run every test
#   make install    install programs and man pages under PREFIX (/usr/local)
#   make clean      remove the build tree

BUILD     ?= build
PREFIX    ?= /usr/local
BUILDTYPE ?= Release
CMAKE     ?= cmake

.PHONY: all programs demo check install uninstall clean

all: programs demo

$(BUILD)/build.ninja:
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILDTYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

programs: $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) --target rowsift bordex bordexpm

demo: programs
	@sh docs/demo.sh $(BUILD)/bin

check: $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD)
	cd $(BUILD) && ctest --output-on-failure -j2

install: programs
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@if [ -f $(BUILD)/install_manifest.txt ]; then xargs rm -fv < $(BUILD)/install_manifest.txt; fi

clean:
	rm -rf $(BUILD)
