# The two everyday commands are `make run` and `make test`; both install what is missing and build first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests wait on sockets, timers and the disk rather than the CPU, so more run at once than there are cores.
TEST_JOBS ?= 8
# The server binary the browser tests start; by default the one this Makefile builds.
CORVESSA_BIN ?= $(abspath $(BUILD_DIR))/corvessa
WEB_TESTS = cd web && CORVESSA_BIN=$(CORVESSA_BIN) PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npx --no-install playwright test

.PHONY: deps build run test clean web test-web

deps:
	@./scripts/install-deps.sh

build: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@./scripts/build-web.sh

run: build
	@./scripts/prepare-run.sh run
	@cd run && exec ../$(BUILD_DIR)/corvessa

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)
	@$(WEB_TESTS)

# The console alone: `make web` builds it into backend/dist; `make test-web` also runs its browser tests
# against an existing server binary (CORVESSA_BIN).
web: deps
	@./scripts/build-web.sh

test-web: web
	@$(WEB_TESTS)

clean:
	rm -rf $(BUILD_DIR) backend/dist
