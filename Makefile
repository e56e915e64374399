# Front door. `make run` and `make test` install what is missing, configure, build, then run.
BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_BUILD_TYPE ?= RelWithDebInfo
ZORSIM   := $(BUILD)/sim/zorsim
FIRMWARE := $(BUILD)/firmware/firmware.zor
# What `make run` loads into the flash beside the program.
SAMPLES  := $(wildcard samples/*)
# Simulated seconds `make run` runs (the whole demonstration); 0 runs until the program ends it.
DURATION ?= 45
# The second tree: the host code under AddressSanitizer and UndefinedBehaviorSanitizer, built
# with clang, with the fuzz targets.
SAN_BUILD ?= $(BUILD)-san
# `make fuzz`: seconds for each fuzz target, and which targets (all by default).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: all deps configure build san-build run test scenarios bench soak fuzz clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

$(SAN_BUILD)/CMakeCache.txt: | deps
	CC=clang CXX=clang++ cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) -DZOR_SANITIZE=ON

san-build: deps $(SAN_BUILD)/CMakeCache.txt
	cmake --build $(SAN_BUILD) -j $(JOBS)

run: build
	$(ZORSIM) run $(FIRMWARE) $(SAMPLES) --elf $(BUILD)/firmware/firmware.elf --duration $(DURATION)

# Both trees, the sanitizer tree's run even when the normal one failed; fails if either did.
test: build san-build
	@status=0; \
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || status=1; \
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) || status=1; \
	exit $$status

fuzz: san-build
	scripts/fuzz $(SAN_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

scenarios: build
	mkdir -p $(BUILD)/scenarios
	$(ZORSIM) scenario scenarios/*.scn --program $(FIRMWARE) --elf $(BUILD)/firmware/firmware.elf \
	    --output-dir $(BUILD)/scenarios

bench: build
	@scripts/install-deps --bench || echo "make bench: without qemu-system-arm the busy loop is not compared"
	cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	$(BUILD)/bench/zorsim-bench

# A simulated hour of the firmware's main loop with moving inputs and link faults (see README).
soak: build
	cmake --build $(BUILD) --target zorsim-soak -j $(JOBS)
	$(BUILD)/bench/zorsim-soak

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
