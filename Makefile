# The two everyday commands are `make run` and `make test`; both install what is missing and build first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests wait on sockets, timers and the disk rather than the CPU, so more run at once than there are cores.
TEST_JOBS ?= 8
# The server binary the browser tests start; by default the one this Makefile builds.
CORVESSA_BIN ?= $(abspath $(BUILD_DIR))/corvessa
WEB_TESTS = cd web && CORVESSA_BIN=$(CORVESSA_BIN) PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npx --no-install playwright test

.PHONY: deps build run test clean web test-web test-asan screenshots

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

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer in a build folder of its own;
# leaks are checked and every report fails the test that caused it.
SANITIZER_OPTIONS = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1

test-asan: deps
	@test -f build-asan/build.ninja || cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCORVESSA_SANITIZE=address,undefined
	@cmake --build build-asan -j $(JOBS)
	@$(SANITIZER_OPTIONS) ctest --test-dir build-asan --output-on-failure -j $(TEST_JOBS)

# The console alone: `make web` builds it into backend/dist; `make test-web` also runs its browser tests
# against an existing server binary (CORVESSA_BIN).
web: deps
	@./scripts/build-web.sh

test-web: web
	@$(WEB_TESTS)

# Retakes the README's pictures of the console (docs/screenshots) during a run of the browser tests.
screenshots: build
	@cd web && CONSOLE_SCREENSHOTS=1 CORVESSA_BIN=$(CORVESSA_BIN) PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
		npx --no-install playwright test

clean:
	rm -rf $(BUILD_DIR) backend/dist
