# Thin wrapper around CMake. `make run` lists the sample program with Marvolt; `make test`
# builds and runs every test.
BUILD    ?= build
JOBS     ?= $(shell nproc)
SAMPLE   := $(BUILD)/fixtures/sample
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run test bench fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/marvolt -i $(SAMPLE)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@scripts/bench $(BUILD)
	@scripts/bench-debuginfo $(BUILD)
	@scripts/bench-engine $(BUILD)
	@scripts/bench-fetch $(BUILD)

fuzz: deps
	@scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
