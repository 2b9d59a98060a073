# Wraps CMake: `make run` builds and runs on the shipped sample capture,
# `make check` builds and runs every test, plainly and under ASan+UBSan, and
# the threaded ones under ThreadSanitizer.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SAMPLE ?= tests/data/http4.pcap
SETUP_STAMP = build/.deps-ok
TEST_SETUP_STAMP = build/.test-deps-ok

FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 1
FUZZ_TARGETS = capture_fuzzer http_fuzzer tls_hello_fuzzer tls_decrypt_fuzzer h2_fuzzer key_log_fuzzer merge_fuzzer quic_fuzzer mime_fuzzer ftp_fuzzer smb_fuzzer lz77_fuzzer mail_fuzzer

PREFIX ?= /usr/local

# The build's own make takes its -j from JOBS; the jobserver of a make run
# with -j (make check runs two steps at a time) is not handed down to it.
CMAKE_BUILD = MAKEFLAGS= cmake --build

.PHONY: install uninstall deb
.PHONY: all setup test-setup build build-asan build-tsan build-fuzz build-own run check check-plain check-asan check-tsan check-fuzz-seeds check-own clean fuzz
.PHONY: tests-plain tests-asan tests-tsan

all: build

# Each list is looked at again when it changes: a package added for a new
# test reaches a checkout that was set up before.
$(SETUP_STAMP): tools/install-deps.sh
	sh tools/install-deps.sh build
	mkdir -p build && touch $@

$(TEST_SETUP_STAMP): tools/install-deps.sh
	sh tools/install-deps.sh test
	mkdir -p build && touch $@

setup: $(SETUP_STAMP)
test-setup: $(TEST_SETUP_STAMP)

build: setup
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(CMAKE_BUILD) build -j $(JOBS)

# Debug (assertions on, line tables) at -Og: the sanitized tests run in about
# two thirds of the time they take at -O0, for a few seconds more of
# compiling (-O1 saves a little more of the run and costs far more compiling).
# The test files themselves stay at -O0 (tests/CMakeLists.txt).
build-asan: test-setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -Og" -DBRISAND_SANITIZE=ON >/dev/null
	$(CMAKE_BUILD) build-asan -j $(JOBS)

# The program with the built-in classic-pcap reader instead of libpcap, in
# a build tree of its own (the normal build also makes it, for the tests).
build-own: setup
	cmake -S . -B build-own -DCMAKE_BUILD_TYPE=Release -DBRISAND_READER=own >/dev/null
	$(CMAKE_BUILD) build-own -j $(JOBS) --target brisand

build-tsan: test-setup
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
	  -DBRISAND_TSAN=ON >/dev/null
	$(CMAKE_BUILD) build-tsan -j $(JOBS) --target brisand $(TSAN_UNIT_TESTS)

build-fuzz: test-setup
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBRISAND_FUZZ=ON -DBRISAND_TESTS=OFF >/dev/null
	$(CMAKE_BUILD) build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

# Fuzzes every target side by side, one process each, for FUZZ_SECONDS
# (FUZZ_JOBS workers each), with logs and finds in FUZZ_LOGS/TARGET;
# FUZZ_TARGET=x runs that one alone in the foreground (capture_fuzzer: the
# whole program path; http_fuzzer: the HTTP extraction; tls_hello_fuzzer:
# the hello parsers; tls_decrypt_fuzzer: the TLS records and their
# decryption; h2_fuzzer: HTTP/2 carving; key_log_fuzzer: key logs;
# merge_fuzzer: --merge; quic_fuzzer: the QUIC stage's packets and
# Initials; mime_fuzzer: multipart bodies; ftp_fuzzer: an FTP session and
# its transfers; smb_fuzzer: SMB2/3 carving; lz77_fuzzer: MS-XCA plain LZ77
# and the compression transform; mail_fuzzer: SMTP, POP3 and IMAP sessions).
# New corpus inputs go to fuzz/corpus (not committed).
FUZZ_TARGET ?=
FUZZ_LOGS ?= build-fuzz/logs
fuzz: build-fuzz
	sh fuzz/run_fuzzers.sh $(FUZZ_SECONDS) $(FUZZ_JOBS) "$(abspath $(FUZZ_LOGS))" $(or $(FUZZ_TARGET),$(FUZZ_TARGETS))

# Runs each fuzz target once over every seed, so they never rot: the targets
# as the ASan+UBSan build makes them, with a main that reads the seeds in
# place of libFuzzer's (check-asan runs them as well).
check-fuzz-seeds: build-asan
	cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) -R '^fuzz_seeds\.'

# Installs under PREFIX, inside DESTDIR when given (staged installs,
# packaging); INSTALL_RECORD lists what was put where, with each file's
# size and digest. CMake's own build/install_manifest.txt is not kept for
# that: every cmake --install rewrites it (the tests' too), and it leaves
# DESTDIR out.
INSTALL_RECORD = build/installed-files.txt
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"
	python3 tools/install_manifest.py record --cmake-manifest build/install_manifest.txt \
	  --prefix "$(PREFIX)" --destdir "$(DESTDIR)" --output $(INSTALL_RECORD)

# Removes what the last install wrote, where it wrote it, and nothing else:
# each file only if unchanged since, no symbolic link followed. A PREFIX or
# DESTDIR given here must be the install's.
UNINSTALL_PLACE = $(if $(filter command line environment,$(origin PREFIX)),--prefix "$(PREFIX)") \
	$(if $(filter command line environment,$(origin DESTDIR)),--destdir "$(DESTDIR)")
uninstall:
	@test -f $(INSTALL_RECORD) || { echo "nothing installed from this build (no $(INSTALL_RECORD))" >&2; exit 1; }
	python3 tools/install_manifest.py uninstall $(INSTALL_RECORD) $(UNINSTALL_PLACE)

# A Debian package of the installed files, in build/.
deb: build
	cd build && cpack -G DEB

run: build
	rm -rf out
	./build/brisand -a -o out -r $(SAMPLE)
	@echo "flow files and HTTP objects: out/"
	@echo "report: out/report.xml"

# Each check-X is build-X, then tests-X: the suite of a build already made.
check-plain: test-setup build
	$(MAKE) --no-print-directory tests-plain
tests-plain:
	cd build && ctest --output-on-failure -j $(JOBS)

ASAN_ENV = BRISAND_SANITIZED=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
check-asan: build-asan
	$(MAKE) --no-print-directory tests-asan
tests-asan:
	cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)

# The reading tests on the program with the built-in reader, which the
# normal build makes beside the other (build/own-reader/brisand); check-plain
# runs them as well.
check-own: test-setup build
	cd build && ctest --output-on-failure -j $(JOBS) -R '^own_reader\.'

# The tests that run threads of their own (writers, the decompressing
# reader, the HTML page and its double-buffered writer), under
# ThreadSanitizer: the rest is single-threaded and already covered by the
# two builds above.
TSAN_UNIT_TESTS = writer_pool_test end_delivery_test end_scheduler_test flow_end_stage_test html_index_test double_buffered_writer_test file_ring_test decompressing_reader_test tls_key_log_test
TSAN_TESTS = writer_pool|end_delivery|end_scheduler|ending_flows|flow_end_stage|html_index[.]|double_buffered_writer[.]|file_ring|DecompressingReader|tls_key_store.takes_lookups|e2e.test_writers|e2e.test_signals|e2e.test_tls_decryption|e2e.test_tls_embedded_keys
check-tsan: build-tsan
	$(MAKE) --no-print-directory tests-tsan
tests-tsan:
	cd build-tsan && BRISAND_SANITIZED=1 BRISAND_THREAD_SANITIZER=1 TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# check-plain, check-asan and check-tsan, each build after the first
# compiled while the suite before it runs: a suite leaves the cores idle for
# a fifth to a quarter of its time (tests that wait on signals, timers and
# writes), which the compiler takes; the short ThreadSanitizer suite runs
# beside the end of the ASan one. Two steps at a time, each one's output
# printed whole when it ends; a failure in either fails make check.
# check-plain runs the reading tests with the built-in reader as well
# (check-own), and check-asan the fuzz targets over their seeds
# (check-fuzz-seeds).
check: test-setup
	$(MAKE) --no-print-directory build
	$(MAKE) --no-print-directory -j2 -Otarget tests-plain build-asan
	$(MAKE) --no-print-directory -j2 -Otarget tests-asan check-tsan

clean:
	rm -rf build build-asan build-tsan build-fuzz build-own out
