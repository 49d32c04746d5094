# Feeding a page-cached file to the tree hasher by pread(2) copies against
# mapped windows, on one thread and on eight, and the pieces of one file on
# fourteen threads by copies against one shared mapping; prints ratios to
# the mapped read.
find_package(Threads REQUIRED)
add_executable(read_paths_bench read_paths_bench.cc)
target_link_libraries(read_paths_bench PRIVATE hashing files Threads::Threads)
