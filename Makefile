# make run   : install what is missing, build, start VeltoVoice
# make test  : install what is missing, build, run every test
# make bench : build and run the benchmarks
# make bench-targets : check the speed targets of bench/targets.tsv (REGEX=... for some rows,
#                      USER_BLAS=1 with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset)
# SANITIZE=1 : AddressSanitizer + UndefinedBehaviorSanitizer build, in its own folder
# make fuzz  : build the fuzz targets with clang (build-fuzz) and fuzz each for FUZZ_SECONDS

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-asan
CMAKE_FLAGS += -DVELTO_SANITIZE=ON
else
BUILD_DIR ?= build
endif

.PHONY: deps configure build run test bench bench-targets fuzz clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@scripts/compiler-cache-rate save $(BUILD_DIR)/compiler-cache-before
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/app/veltovoice

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure --timeout 600 -j $(JOBS); status=$$?; \
	  ../scripts/compiler-cache-rate print compiler-cache-before; exit $$status

bench: build
	cmake --build $(BUILD_DIR) --target run_benchmarks

bench-targets: configure
	@JOBS=$(JOBS) scripts/bench-targets --build-dir $(BUILD_DIR) $(if $(filter 1,$(USER_BLAS)),--user-blas) '$(REGEX)'

fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DVELTO_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz --target fuzzers -j $(JOBS)
	fuzz/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz
