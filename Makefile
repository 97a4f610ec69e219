# The two everyday commands are `make run` and `make test`; both install what is missing and build first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests wait on sockets, timers and the disk rather than the CPU, so more run at once than there are cores.
TEST_JOBS ?= 8
# The server binary the browser tests start; by default the one this Makefile builds.
CORVESSA_BIN ?= $(abspath $(BUILD_DIR))/corvessa
WEB_TESTS = cd web && CORVESSA_BIN=$(CORVESSA_BIN) PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npx --no-install playwright test

.PHONY: deps build run test clean web test-web test-asan test-tsan fuzz screenshots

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
SANITIZER_OPTIONS = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-asan: deps
	@test -f build-asan/build.ninja || cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCORVESSA_SANITIZE=address,undefined
	@cmake --build build-asan -j $(JOBS)
	@$(SANITIZER_OPTIONS) ctest --test-dir build-asan --output-on-failure -j $(TEST_JOBS)

# ThreadSanitizer over the tests where threads meet: the server and its connections, uploads and quotas in
# parallel, counters raised together, the log writers, the rate limits, stopping under load.
TSAN_TESTS = ServerFixture\.|^Server\.|UploadFixture\.|Concurren|Racing|WaitingIsBounded|DeletingAProjectWhileItsFilesGo
TSAN_TESTS := $(TSAN_TESTS)|ManyProducersOneWriter|RateLimitGuard\.|SystemLogWriter\.|StopTest\.|WebhookDispatch\.
TSAN_OPTIONS_ALL = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

test-tsan: deps
	@test -f build-tsan/build.ninja || cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCORVESSA_SANITIZE=thread
	@cmake --build build-tsan -j $(JOBS)
	@$(TSAN_OPTIONS_ALL) ctest --test-dir build-tsan --output-on-failure -j $(TEST_JOBS) -R '$(TSAN_TESTS)'

# Every fuzz target (fuzz/*_fuzz.cpp) under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer,
# SECONDS each; clang comes from the install script. Their seed corpora and kept crash inputs also run as
# ordinary tests in every build (fuzz_replay.*).
SECONDS ?= 60

fuzz:
	@./scripts/install-deps.sh --fuzz
	@test -f build-fuzz/build.ninja || CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVESSA_FUZZ=ON -DCORVESSA_SANITIZE=address,undefined
	@cmake --build build-fuzz -j $(JOBS)
	@./scripts/run-fuzz.sh build-fuzz $(SECONDS)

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
