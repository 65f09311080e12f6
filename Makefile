# Entry points: make run | make test | make bench | make fuzz | make package
BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
# Seconds per fuzz target for `make fuzz`.
FUZZ_SECONDS ?= 90
# Seconds per fuzz target for the smoke run inside `make test`.
FUZZ_SMOKE_SECONDS ?= 4

.PHONY: deps build run selftest test unit fuzz-build fuzz fuzz-smoke bench package clean install

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Tessora as a user meets it: the window on a desktop (DISPLAY or
# WAYLAND_DISPLAY set); without one the headless application, which prints
# the phone address and its QR code.
run: build
	$(BUILD)/tessora

selftest: build
	$(BUILD)/tessora --selftest

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test: unit fuzz-smoke

$(FUZZ_BUILD)/build.ninja:
	CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSORA_FUZZ=ON

fuzz-build: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-smoke: fuzz-build
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

fuzz: fuzz-build
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	scripts/install-deps --bench
	scripts/bench-transfer $(BUILD)/tessora 3 $(BUILD)
	scripts/bench-web $(BUILD) 3
	scripts/bench-link $(BUILD)/tessora 3
	scripts/bench-phone-drops $(BUILD)

# The Debian package (build/tessora_*.deb).
package: build
	cd $(BUILD) && cpack -G DEB

# PREFIX defaults to CMake's (/usr/local); DESTDIR stages elsewhere.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
