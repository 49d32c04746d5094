# What the terminal status line costs per file, against the tree hash of
# the file; bench/progress_bench.sh runs it and the whole-run comparison.
add_executable(progress_bench progress_bench.cc)
target_link_libraries(progress_bench
                      PRIVATE cli engine benchmark::benchmark)
