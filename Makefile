# Wraps CMake: `make run` builds and runs on the shipped sample capture,
# `make check` builds and runs every test, plainly and under ASan+UBSan.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SAMPLE ?= tests/data/http4.pcap
SETUP_STAMP = build/.deps-ok

.PHONY: all setup build build-asan run check check-plain check-asan clean fuzz

all: build

$(SETUP_STAMP):
	sh tools/install-deps.sh
	mkdir -p build && touch $@

setup: $(SETUP_STAMP)

build: setup
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)

build-asan: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBRISAND_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)

run: build
	rm -rf out
	./build/brisand -a -o out -r $(SAMPLE)
	@echo "flow files and HTTP objects: out/"
	@echo "report: out/report.xml"

check-plain: build
	cd build && ctest --output-on-failure -j $(JOBS)

check-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

check: check-plain check-asan

clean:
	rm -rf build build-asan out
