# The two everyday commands are `make run` and `make test`; both install what is missing and build first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test clean

deps:
	@./scripts/install-deps.sh

build: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@./scripts/prepare-run.sh run
	@cd run && exec ../$(BUILD_DIR)/corvessa

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
