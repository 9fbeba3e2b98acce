# Front door of the build. `make test` installs what is missing, builds and runs
# every test; SANITIZE=address,undefined or SANITIZE=thread builds apart.
comma := ,
SANITIZE ?=
JOBS ?= $(shell nproc)

ifeq ($(strip $(SANITIZE)),)
  BUILD_DIR := build/release
  CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Release
else
  BUILD_DIR := build/san-$(subst $(comma),-,$(SANITIZE))
  CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLY_SANITIZE=$(SANITIZE)
endif

TALLYCTL := $(BUILD_DIR)/tallyctl

.PHONY: all deps configure build test demo bench clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: build
	@TALLYCTL=$(TALLYCTL) bash scripts/demo

bench: build
	@bash scripts/bench $(BUILD_DIR)

clean:
	rm -rf build

# Subsystems add their own targets (bench-convert, bench-upload, ...) here.
-include mk/*.mk
