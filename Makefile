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

.PHONY: all deps configure build run test scenarios bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(ZORSIM) run $(FIRMWARE) $(SAMPLES) --elf $(BUILD)/firmware/firmware.elf --duration $(DURATION)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

scenarios: build
	$(ZORSIM) scenario scenarios/*.scn --program $(FIRMWARE) --elf $(BUILD)/firmware/firmware.elf

bench: build
	@scripts/install-deps --bench || echo "make bench: without qemu-system-arm the busy loop is not compared"
	cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	$(BUILD)/bench/zorsim-bench

clean:
	rm -rf $(BUILD)
